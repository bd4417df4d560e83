// Damaged session files: every check of the reader refuses what it should,
// and no file, however cut or changed, is read outside its bytes or loops.
#include <gtest/gtest.h>

#include "session/session_fixture.h"

namespace {

void put8(Bytes &b, std::size_t at, std::uint8_t v) { b.at(at) = v; }
// at() checks the last byte to be written and the pointer then steps back to the first. A wrong
// offset in a case throws instead of writing past the image.
void put16(Bytes &b, std::size_t at, std::uint16_t v) { writeU16(&b.at(at + 1) - 1, v); }
void put32(Bytes &b, std::size_t at, std::uint32_t v) { writeU32(&b.at(at + 3) - 3, v); }

// The reference image. Data part (offsets from its start D):
//   0    root: s="hi", t=<sub>, b=true, u=<sub again>; records at 24, 48, 72, 96;
//        "hi" at 120, padded to 128
//   128  sub: x=1; its record at 152; ends at 176
constexpr std::size_t kRecord = 24;
// A node is a 24-byte header followed by 24 bytes for each field, so the root's strings begin at
// 24 + 4 * 24 = 120. "hi" with its zero byte takes 3 bytes and is padded to 128; there the sub
// node takes 24 + 24 bytes and ends at 176.
constexpr std::size_t kS = 24, kT = 48, kB = 72, kU = 96, kHi = 120, kSub = 128, kDataSize = 176;

Bytes referenceImage() {
  RequestFixture writer;
  RequestContext &w = writer.context();
  Value root{};
  Tuple *t = newTupleValue(w, root);
  addField(w, t, "s", textValue(w, "hi"));
  Tuple *sub = newTupleValue(w, addField(w, t, "t").value);
  addField(w, t, "b", booleanValue(true));
  addField(w, t, "u", tupleValue(sub));
  addField(w, sub, "x", integerValue(1));
  return writeImage(w, root, "app");
}

// The damage functions capture nothing and so fit a plain function pointer. They are given d
// because the data part begins after a name table of varying length.
struct DamageCase {
  const char *what;
  void (*damage)(Bytes &image, std::size_t d); // d: where the data part begins
  SessionRead expected;
};

// Without the four magic bytes a file is not a session file; once they match, any defect makes it
// damaged. The Loaded cases are changes the reader has to tolerate.
const SessionRead N = SessionRead::NotSessionFile, D = SessionRead::Damaged, L = SessionRead::Loaded;

// Before the data part come the magic at 0, the identifier count at 4, the data size at 8, the
// client address at 12, the application key at 32 and the names from 52, each as number, length
// and spelling. Some values are picked to overflow: 0x0AAAAAAB records of 24 bytes make 2^32 + 8,
// which 32 bits keep as 8, and a string at 120 with length 0xFFFFFFFF would end at 119. Both would
// look small enough unless computed in wider numbers.
const DamageCase kCases[] = {
    {"another magic", [](Bytes &b, std::size_t) { put32(b, 0, 0x02B026B4); }, N},
    {"an empty file", [](Bytes &b, std::size_t) { b.clear(); }, N},
    {"three bytes", [](Bytes &b, std::size_t) { b.resize(3); }, N},
    {"a header cut after the magic", [](Bytes &b, std::size_t) { b.resize(30); }, D},
    {"a client address without its zero byte",
     [](Bytes &b, std::size_t) { std::fill(b.begin() + 12, b.begin() + 32, 'x'); }, D},
    {"an application key without its zero byte",
     [](Bytes &b, std::size_t) { std::fill(b.begin() + 32, b.begin() + 52, 'a'); }, D},
    {"identifier numbers that do not increase",
     [](Bytes &b, std::size_t) { put16(b, 52 + 4 + readU16(&b[54]), readU16(&b[52])); }, D},
    {"identifiers above the writer's count", [](Bytes &b, std::size_t) { put32(b, 4, 1); }, D},
    {"a table end with a length", [](Bytes &b, std::size_t d) { put16(b, d - 2, 3); }, D},
    {"a table without its end", [](Bytes &b, std::size_t d) { b.resize(d - 2); }, D},
    {"a spelling past the end of the file", [](Bytes &b, std::size_t) { put16(b, 54, 0xFFFF); }, D},
    {"a data size beyond the file", [](Bytes &b, std::size_t) { put32(b, 8, kDataSize + 8); }, D},
    {"a data size of 0", [](Bytes &b, std::size_t) { put32(b, 8, 0); }, D},
    {"a data size of 4 GB", [](Bytes &b, std::size_t) { put32(b, 8, 0xFFFFFFFF); }, D},
    {"a data part shorter than its nodes", [](Bytes &b, std::size_t) { put32(b, 8, kDataSize - 8); }, D},
    {"bytes left over in the data part",
     [](Bytes &b, std::size_t) {
       // The file and its stated size grow together, so the size check passes and the 8 bytes that
       // belong to no node are what remains to be noticed.
       b.resize(b.size() + 8);
       put32(b, 8, kDataSize + 8);
     },
     D},
    {"old content behind the data part", [](Bytes &b, std::size_t) { b.resize(b.size() + 40, 0xEE); }, L},
    {"a negative count", [](Bytes &b, std::size_t d) { put32(b, d + 4, 0xFFFFFFFF); }, D},
    {"a count beyond the data part", [](Bytes &b, std::size_t d) { put32(b, d + 4, 0x7FFFFFFF); }, D},
    {"a count whose records wrap 32 bits", [](Bytes &b, std::size_t d) { put32(b, d + 4, 0x0AAAAAAB); }, D},
    {"a field array elsewhere", [](Bytes &b, std::size_t d) { put32(b, d + 16, 0); }, D},
    {"a class not in the table", [](Bytes &b, std::size_t d) { put32(b, d + 12, 0x7FFF); }, D},
    {"class 0", [](Bytes &b, std::size_t d) { put32(b, d + 12, 0); }, D},
    {"a class number over 16 bits", [](Bytes &b, std::size_t d) { put32(b, d + 12, 0x10000 + readU32(&b[d + 12])); },
     D},
    {"type code 8", [](Bytes &b, std::size_t d) { put8(b, d + kB + 8, 8); }, D},
    {"type code 255", [](Bytes &b, std::size_t d) { put8(b, d + kB + 8, 255); }, D},
    {"a field name not in the table", [](Bytes &b, std::size_t d) { put16(b, d + kB + 16, 0x7FFF); }, D},
    {"a Boolean that is neither 0 nor 1", [](Bytes &b, std::size_t d) { put32(b, d + kB, 2); }, D},
    {"a string where its node's strings do not begin", [](Bytes &b, std::size_t d) { put32(b, d + kS, kHi + 1); }, D},
    {"a string past the data part", [](Bytes &b, std::size_t d) { put32(b, d + kS + 4, 200); }, D},
    {"a string longer than strings can be", [](Bytes &b, std::size_t d) { put32(b, d + kS + 4, 0x80000000); }, D},
    {"a string length that wraps 32 bits", [](Bytes &b, std::size_t d) { put32(b, d + kS + 4, 0xFFFFFFFF); }, D},
    {"a string without its zero byte", [](Bytes &b, std::size_t d) { put8(b, d + kHi + 2, 'x'); }, D},
    {"a reference into the middle of the root", [](Bytes &b, std::size_t d) { put32(b, d + kT, 8); }, D},
    {"a reference into the middle of the next node", [](Bytes &b, std::size_t d) { put32(b, d + kT, kSub + 8); }, D},
    {"a reference past the data part", [](Bytes &b, std::size_t d) { put32(b, d + kT, 0x10000); }, D},
    {"a node nobody refers to",
     [](Bytes &b, std::size_t d) {
       // Both references have to move to the root. With just one changed, sub is still reachable
       // through the other and the file loads, as the cycle case further down shows.
       put32(b, d + kT, 0);
       put32(b, d + kU, 0);
     },
     D},
    {"a string turned into a reference", [](Bytes &b, std::size_t d) { put8(b, d + kS + 8, 6); }, D},
    {"an Integer turned into a string", [](Bytes &b, std::size_t d) { put8(b, d + kSub + kNodeSize + 8, 5); }, D},
    {"a reference back to the root: a cycle", [](Bytes &b, std::size_t d) { put32(b, d + kU, 0); }, L},
    {"a closure over a stored node", [](Bytes &b, std::size_t d) { put8(b, d + kU + 8, 7); }, L},
};

class DamagedFiles : public ::testing::Test {
protected:
  Bytes reference = referenceImage();
  // Declared after reference, because members are initialized in order and this one is computed
  // from it.
  std::size_t d = dataStart(reference);
};

// Pins the offsets the damage functions write to. If the stored layout changes, this fails first
// and shows that the table needs new offsets. The final read proves the undamaged image loads, so
// a refusal elsewhere comes from the damage.
TEST_F(DamagedFiles, TheReferenceImageIsWhatTheCasesAssume) {
  ASSERT_EQ(reference.size(), d + kDataSize);
  EXPECT_EQ(readU32(&reference[8]), kDataSize);
  EXPECT_EQ(readU32(&reference[d + kT]), kSub);
  EXPECT_EQ(readU32(&reference[d + kU]), kSub);
  EXPECT_EQ(readU32(&reference[d + kS]), kHi);
  EXPECT_EQ(reference[d + kB + 8], static_cast<std::uint8_t>(ValueType::Boolean));
  static_assert(kT == kS + kRecord && kU == kB + kRecord);
  Value loaded = nullValue();
  RequestFixture reader;
  EXPECT_EQ(readImage(reader.context(), reference, loaded, "app"), SessionRead::Loaded);
}

TEST_F(DamagedFiles, EachCheckRefusesItsDamage) {
  for (const DamageCase &c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes image = reference;
    c.damage(image, d);
    RequestFixture reader;
    RequestContext &r = reader.context();
    // An Integer serves as a marker: the reader delivers tuples, so any write to the scope would
    // change its type.
    Value scope = integerValue(17);
    std::size_t names = r.idents->count;
    // The empty ending shows that damage is reported by the return value and does not end the
    // request, as a failed security check does.
    std::string ending = endingText(reader, [&] { EXPECT_EQ(readImage(r, image, scope, "app"), c.expected); });
    EXPECT_EQ(ending, "");
    if (c.expected != SessionRead::Loaded) {
      EXPECT_EQ(scope.type, ValueType::Integer) << "a refused file leaves the scope alone";
      EXPECT_EQ(r.idents->count, names) << "and the request's names";
    }
  }
}

// Cuts shorter than the magic are no session file and longer ones are damaged, so the test just
// demands that none of them loads.
TEST_F(DamagedFiles, EveryCutOfAFileIsRefused) {
  RequestFixture reader;
  for (std::size_t n = 0; n < reference.size(); ++n) {
    Bytes cut(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(n));
    Value scope = nullValue();
    EXPECT_NE(readImage(reader.context(), cut, scope, "app"), SessionRead::Loaded) << n << " bytes";
  }
}

// Whatever one changed byte does, the reader answers; the sanitizers watch
// that it never reads outside its buffers.
TEST_F(DamagedFiles, EveryChangedByteIsAnsweredSafely) {
  RequestFixture reader;
  for (std::size_t at = 0; at < reference.size(); ++at) {
    // The masks flip the lowest bit, the highest bit and all bits. A byte of 4 becomes 5, 0x84 and
    // 0xFB, which gives near misses as well as very large numbers.
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes image = reference;
      image[at] ^= mask;
      Value scope = nullValue();
      // The result is not compared, since some changes are harmless. The wrapper is needed because
      // a changed application key ends the request instead of returning.
      endingText(reader, [&] { readImage(reader.context(), image, scope, "app"); });
    }
  }
}

TEST_F(DamagedFiles, AFileThatIsNoRegularFileIsNoSessionFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // These bytes begin with a correct magic, so the refusal must come from the descriptor being a
  // pipe. 64 bytes fit into the pipe's buffer, so the write does not wait for a reader.
  ASSERT_EQ(::write(fds[1], reference.data(), 64), 64);
  RequestFixture reader;
  Value scope = nullValue();
  EXPECT_EQ(readSessionFile(reader.context(), fds[0], scope, "app"), SessionRead::NotSessionFile);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A string whose bytes look like a node, and a reference to them: the bytes
// are inside the root node, so they are no node of their own.
Bytes hiddenNodeImage(std::uint32_t reference) {
  ImageBuilder fake;
  // A complete header of an empty node: no fields, class 1, and a field array right behind itself
  // at 72 + 24 = 96, as if it were stored at 72.
  fake.u32(0).u32(0).u32(0).u32(1).u32(72 + 24).u32(0);
  ImageBuilder image;
  // The data size of 104 is the root's header of 24, two records of 24, the 24 string bytes at 72,
  // and 8 bytes for the zero byte and padding.
  image.u32(kSessionMagic).u32(3).u32(104).headerText("").headerText("app");
  image.u16(1).u16(6).text("Object").u16(2).u16(1).text("s").u16(3).u16(1).text("t").u32(0);
  image.u32(2).u32(2).u32(0).u32(1).u32(24).u32(0);
  // The string s begins at 72 with length 24 and so covers exactly the fake node.
  image.u32(72).u32(24).u8(5).u8(0).zeros(6).u16(2).zeros(6);
  // The field t is a reference whose target is the parameter. 0 names the root, 72 the bytes
  // inside the string.
  image.u32(reference).u32(0).u8(6).u8(0).zeros(6).u16(3).zeros(6);
  image.text(std::string_view(reinterpret_cast<const char *>(fake.bytes.data()), fake.bytes.size())).zeros(8);
  return image.bytes;
}

// The two images differ in a single number, so the refusal can only come from the target of the
// reference. A reader that judged the target by its bytes alone would accept it.
TEST(HandMadeFiles, ANodeHiddenInsideAStringIsNoNode) {
  RequestFixture reader;
  Value scope = nullValue();
  EXPECT_EQ(readImage(reader.context(), hiddenNodeImage(0), scope, "app"), SessionRead::Loaded)
      << "the same file with a reference to its root is sound";
  EXPECT_EQ(readImage(reader.context(), hiddenNodeImage(72), scope, "app"), SessionRead::Damaged);
}

} // namespace
