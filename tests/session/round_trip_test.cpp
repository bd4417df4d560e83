// Session files written by one request and read by another: values, shared
// tuples, cycles, names and classes arrive as they were stored.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cmath>
#include <limits>

#include "codegen/headers.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "frontend/definitions.h"
#include "session/session_fixture.h"

namespace {

class RoundTrip : public ::testing::Test {
protected:
  RequestFixture writer, reader;
  Value root{};

  RequestContext &w() { return writer.context(); }
  RequestContext &r() { return reader.context(); }

  Tuple *newRoot() { return newTupleValue(w(), root); }
  Field &add(Tuple *t, const char *field) { return addField(w(), t, field); }

  // Writes `root` in the writer's request and reads it in the reader's.
  Value transfer(std::string_view key = "app") {
    Bytes image = writeImage(w(), root, key);
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_FALSE(image.empty());
    Value loaded = nullValue();
    EXPECT_EQ(readImage(r(), image, loaded, key), SessionRead::Loaded);
    return loaded;
  }
};

TEST_F(RoundTrip, EveryValueTypeArrivesAsStored) {
  Tuple *t = newRoot();
  add(t, "undefined").value = errorValue();
  add(t, "nothing").value = nullValue();
  add(t, "negative").value = integerValue(std::numeric_limits<std::int32_t>::min());
  add(t, "real").value = realValue(-1.25e-300);
  add(t, "yes").value = booleanValue(true);
  add(t, "no").value = booleanValue(false);
  add(t, "bytes").value = textValue(w(), std::string_view("a\0b\xff\n", 5));
  add(t, "empty").value = stringValue(nullptr, 0);
  Value fixed = integerValue(7);
  fixed.flags = kReadOnly;
  add(t, "fixed").value = fixed;
  add(t, nullptr).value = textValue(w(), "positional");
  Tuple *environment = newTupleValue(w(), add(t, "nested").value);
  add(environment, "inner").value = realValue(2.5);
  add(t, "closure").value = closureValue(environment, 42);

  Value loaded = transfer();
  EXPECT_EQ(GraphText(r()).of(loaded), GraphText(w()).of(root));
  const Tuple *l = loaded.tuple;
  EXPECT_EQ(l->refCount, 1000000u);
  EXPECT_EQ(l->classRef, r().values->rootClass);
  const Value &closure = l->fields[l->count - 1].value;
  EXPECT_EQ(closure.type, ValueType::Closure);
  EXPECT_EQ(closure.codeRef, 0u) << "a stored code reference means nothing to a reader";
  EXPECT_EQ(closure.tuple, l->fields[l->count - 2].value.tuple) << "the environment is the nested tuple, stored once";
  EXPECT_EQ(std::string(l->fields[6].value.bytes, 6), std::string("a\0b\xff\n\0", 6)) << "bytes end with a zero byte";
}

// A NaN is unequal to itself, so the stored bits are compared instead of the numbers. The
// additional bits set in it would be lost if the reader replaced it with a standard NaN.
TEST_F(RoundTrip, NaNAndInfinitiesKeepTheirBits) {
  Tuple *t = newRoot();
  Value nan = realValue(std::numeric_limits<double>::quiet_NaN());
  nan.payload |= 0x1234; // a payload of its own
  add(t, "nan").value = nan;
  add(t, "inf").value = realValue(-std::numeric_limits<double>::infinity());
  Value loaded = transfer();
  EXPECT_EQ(loaded.tuple->fields[0].value.payload, nan.payload);
  EXPECT_TRUE(std::isinf(loaded.tuple->fields[1].value.real));
}

TEST_F(RoundTrip, SharedTuplesStaySharedAndCyclesCloseAgain) {
  Tuple *t = newRoot();
  Value shared{};
  Tuple *s = newTupleValue(w(), shared);
  add(s, "v").value = integerValue(1);
  add(t, "first").value = shareValue(w(), shared);
  add(t, "second").value = shareValue(w(), shared);
  add(t, "self").value = root; // the root reached again
  add(s, "back").value = root; // a cycle through a nested tuple
  Tuple *loop = newTupleValue(w(), add(t, "loop").value);
  add(loop, nullptr).value = tupleValue(loop);

  Value loaded = transfer();
  const Tuple *l = loaded.tuple;
  EXPECT_EQ(GraphText(r()).of(loaded), GraphText(w()).of(root));
  EXPECT_EQ(l->fields[0].value.tuple, l->fields[1].value.tuple);
  EXPECT_EQ(l->fields[2].value.tuple, l);
  EXPECT_EQ(l->fields[0].value.tuple->fields[1].value.tuple, l);
  const Tuple *loaded_loop = l->fields[3].value.tuple;
  EXPECT_EQ(loaded_loop->fields[0].value.tuple, loaded_loop);
}

// Identifier numbers in a file are the writer's, and the reader has to translate them. With equal
// tables to start from, Beta is the second new name for the writer but the fourth for the reader,
// after zeta, eta and ALPHA.
TEST_F(RoundTrip, NamesAreRenumberedIntoTheReadersTable) {
  // The reader knows other names first, and one of the stored names in
  // another spelling: numbers differ, letters' case does not matter.
  name(r(), "zeta");
  name(r(), "eta");
  Ident readerAlpha = name(r(), "ALPHA");
  Tuple *t = newRoot();
  add(t, "alpha").value = integerValue(1);
  add(t, "Beta").value = integerValue(2);
  Ident writerBeta = findIdent(w(), "Beta", 4);
  std::size_t before = r().idents->count;

  Value loaded = transfer();
  const Tuple *l = loaded.tuple;
  EXPECT_EQ(l->fields[0].ident, readerAlpha);
  Ident readerBeta = findIdent(r(), "beta", 4);
  ASSERT_NE(readerBeta, kNoIdent);
  EXPECT_NE(readerBeta, writerBeta);
  EXPECT_EQ(l->fields[1].ident, readerBeta);
  // Looked up as "beta" but stored as "Beta": a name new to the reader's table keeps the spelling
  // from the file.
  EXPECT_STREQ(identText(r(), readerBeta), "Beta");
  EXPECT_EQ(r().idents->count, before + 1) << "only Beta was new to the reader";
}

TEST_F(RoundTrip, DeepNestingNeedsNoDeepStack) {
  // A list far deeper than a recursive walk could follow.
  constexpr int depth = 200000;
  Tuple *t = newRoot();
  Ident next = name(w(), "next");
  // Each round gives the current tuple one field and moves on to the new tuple inside it, so the
  // innermost one stays empty.
  for (int i = 0; i < depth; ++i) {
    Field *f = appendField(w(), t, next);
    t = newTupleValue(w(), f->value, 1);
  }
  Value loaded = transfer();
  int seen = 0;
  // The walk stops at the empty innermost tuple, whose count is 0, after one step for each level.
  for (const Tuple *l = loaded.tuple; l->count == 1; l = l->fields[0].value.tuple) ++seen;
  EXPECT_EQ(seen, depth);
}

// The writer accepts any root value, but a file holds a tuple at its root. The 5 is not kept.
TEST_F(RoundTrip, AnythingButATupleIsStoredAsAnEmptyTuple) {
  root = integerValue(5);
  Value loaded = transfer();
  ASSERT_EQ(loaded.type, ValueType::Tuple);
  EXPECT_EQ(loaded.tuple->count, 0);
}

TEST_F(RoundTrip, WritesThatCannotBeDoneAreReported) {
  Tuple *t = newRoot();
  add(t, "x").value = integerValue(1);
  // On Linux this device opens normally and fails every write for lack of space, which imitates a
  // full disk.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(writeSessionFile(w(), full, root, "app")) << "a full disk";
  close(full);
  MemoryFile file;
  // The same root succeeds on an ordinary file, so the failures before and after it come from the
  // device and from the long name.
  EXPECT_TRUE(writeSessionFile(w(), file.fd, root, "app"));
  // A spelling's length is stored in 16 bits, at most 65535, so 70000 cannot be written. The
  // writer must report that and not store a shortened length.
  std::string longName(70000, 'n');
  appendField(w(), t, internIdent(w(), longName))->value = nullValue();
  EXPECT_FALSE(writeSessionFile(w(), file.fd, root, "app")) << "a name longer than its 16-bit length";
}

// ---------------------------------------------------------------- classes

// A compiled class header as the code generator lays it out.
ClassHeader *classHeader(RequestContext &ctx, Ident globalName) {
  auto *bytes = static_cast<std::uint8_t *>(poolAlloc(ctx, classHeaderLength(0)));
  // Everything but the opcode and the two names stays zero. The memory comes from the request's
  // pool, so a header must not be used beyond its request.
  std::memset(bytes, 0, classHeaderLength(0));
  bytes[0] = static_cast<std::uint8_t>(Op::CLASS_HEADER);
  writeU16(bytes + kClassName, globalName);
  writeU16(bytes + kClassGlobalName, globalName);
  return reinterpret_cast<ClassHeader *>(bytes);
}

// Reads the name from the raw bytes, so it works on headers made above as well as on placeholders
// made by the reader.
Ident globalNameOf(const ClassHeader *cls) {
  return readU16(reinterpret_cast<const std::uint8_t *>(cls) + kClassGlobalName);
}

// Adds class references to the round trip. A file holds a class by name, and the reader has to
// find a header for that name in its own request.
class StoredClasses : public RoundTrip {
protected:
  // Static because lookup is installed as a plain function pointer and has no access to the
  // fixture object.
  static inline ClassHeader *known = nullptr;
  static CompiledTag lookup(RequestContext &ctx, Ident n) {
    CompiledTag tag;
    if (n == findIdent(ctx, "Known", 5)) {
      tag.kind = TKclass;
      tag.handle = known;
    } else if (n == findIdent(ctx, "notAClass", 9)) {
      // The handle is the same valid header as for the class, so the kind alone must make the
      // reader reject this name.
      tag.kind = TKdef;
      tag.handle = known;
    }
    return tag;
  }
  void addObject(Tuple *t, const char *field, const char *className) {
    Value &v = add(t, field).value;
    // A null class name creates the tuple without a class of its own; it arrives with the reader's
    // root class.
    newTupleValue(w(), v, 1, className ? classHeader(w(), name(w(), className)) : nullptr);
  }
};

TEST_F(StoredClasses, ClassesAreFoundByNameOrStoodInFor) {
  // Built in the reader's request with the reader's number for the name, as a definition there
  // would be.
  known = classHeader(r(), name(r(), "Known"));
  r().definitions->runtimeDefinition = lookup;
  Tuple *t = newRoot();
  addObject(t, "plain", nullptr);
  addObject(t, "known", "known"); // another spelling of the same name
  addObject(t, "odd1", "Unknown");
  addObject(t, "odd2", "Unknown");
  addObject(t, "def", "notAClass");

  Value loaded = transfer();
  const Tuple *l = loaded.tuple;
  EXPECT_EQ(l->classRef, r().values->rootClass);
  EXPECT_EQ(l->fields[0].value.tuple->classRef, r().values->rootClass);
  EXPECT_EQ(l->fields[1].value.tuple->classRef, known);
  const ClassHeader *placeholder = l->fields[2].value.tuple->classRef;
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(placeholder)[0], static_cast<std::uint8_t>(Op::CLASS_HEADER));
  EXPECT_EQ(globalNameOf(placeholder), findIdent(r(), "Unknown", 7));
  // Both objects point to the same header, so the reader makes a placeholder once for each name
  // and not once for each object.
  EXPECT_EQ(l->fields[3].value.tuple->classRef, placeholder) << "one placeholder a name";
  EXPECT_EQ(globalNameOf(l->fields[4].value.tuple->classRef), findIdent(r(), "notAClass", 9))
      << "a name that is no class gets a placeholder";
}

// The reader here has no definition for the name. The placeholder must carry enough for the writer
// to store the class name again, so that data survives a request that does not know the class.
TEST_F(StoredClasses, PlaceholdersKeepTheirNameWhenWrittenAgain) {
  Tuple *t = newRoot();
  addObject(t, "odd", "Unknown");
  Value loaded = transfer();
  // The reader writes it on; a third request reads it.
  RequestFixture third;
  Bytes image = writeImage(r(), loaded, "app");
  Value again = nullValue();
  ASSERT_EQ(readImage(third.context(), image, again, "app"), SessionRead::Loaded);
  EXPECT_EQ(globalNameOf(again.tuple->fields[0].value.tuple->classRef), findIdent(third.context(), "Unknown", 7));
}

TEST_F(StoredClasses, PageIsTheClassOfThePageObject) {
  // Static so that the lambda below captures nothing and converts to a function pointer.
  static ClassHeader *pageClass = nullptr;
  pageClass = classHeader(r(), name(r(), "MyPage"));
  r().session->classes.pageClass = [](RequestContext &) { return pageClass; };
  Tuple *t = newRoot();
  // The header delivered is named "MyPage", so the stored name "page" is not matched by spelling;
  // it is answered through the pageClass hook.
  addObject(t, "p", "page");
  Value loaded = transfer();
  EXPECT_EQ(loaded.tuple->fields[0].value.tuple->classRef, pageClass);
}

// ---------------------------------------------------------------- the bytes

TEST_F(RoundTrip, ImageOfASmallTupleByteForByte) {
  w().env->clientAddress = "10.1.2.3";
  Tuple *t = newRoot();
  Ident text = name(w(), "text"), number = name(w(), "n"), sub = name(w(), "sub");
  add(t, "text").value = textValue(w(), "ab");
  add(t, "n").value = integerValue(-2);
  Value fixedTrue = booleanValue(true);
  fixedTrue.flags = kReadOnly;
  Tuple *s = newTupleValue(w(), add(t, "sub").value, 4);
  add(s, nullptr).value = fixedTrue;

  ImageBuilder expected;
  expected.u32(0x02B026B3).u32(static_cast<std::uint32_t>(w().idents->count)).u32(152);
  expected.headerText("10.1.2.3").headerText("shop");
  ASSERT_LT(idObject, text);
  expected.u16(idObject).u16(6).text("Object");
  expected.u16(text).u16(4).text("text").u16(number).u16(1).text("n").u16(sub).u16(3).text("sub");
  expected.u32(0);
  // Root at 0: three fields, "ab" at 96, padded to 104.
  expected.u32(3).u32(3).u32(0).u32(idObject).u32(24).u32(0);
  expected.u32(96).u32(2).u8(5).u8(0).zeros(6).u16(text).zeros(6);
  expected.u32(0xFFFFFFFE).u32(0).u8(2).u8(0).zeros(6).u16(number).zeros(6);
  expected.u32(104).u32(0).u8(6).u8(0).zeros(6).u16(sub).zeros(6);
  expected.text("ab").zeros(1).zeros(5);
  // The nested tuple at 104: capacity written as its count.
  expected.u32(1).u32(1).u32(0).u32(idObject).u32(128).u32(0);
  expected.u32(1).u32(0).u8(4).u8(kReadOnly).zeros(6).u16(0).zeros(6);

  EXPECT_EQ(writeImage(w(), root, "shop"), expected.bytes);
}

// ---------------------------------------------------------------- checks of origin

TEST_F(RoundTrip, ALongApplicationKeyIsStoredCutTo19) {
  newRoot();
  const std::string key = "abcdefghijklmnopqrstuvwxy"; // 25 characters
  Bytes image = writeImage(w(), root, key);
  // The key's place in the header is 20 bytes and the last must be zero, which leaves 19
  // characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&image[kHeaderAppKey]), 20),
            std::string("abcdefghijklmnopqrs\0", 20));
  Value loaded = nullValue();
  // The reader compares the stored 19 characters with the full key it is given, so even the
  // 25-character key that wrote the file is refused.
  EXPECT_EQ(endingText(reader, [&] { readImage(r(), image, loaded, key); }),
            "Security check, wrong session application.");
  EXPECT_EQ(loaded.type, ValueType::Null);
}

TEST_F(RoundTrip, TheCutKeyAndTheExactKeyAreTheOnlyOnesAccepted) {
  newRoot();
  Bytes image = writeImage(w(), root, "abcdefghijklmnopqrstuvwxy");
  Value loaded = nullValue();
  EXPECT_EQ(readImage(r(), image, loaded, "abcdefghijklmnopqrs"), SessionRead::Loaded);
  // The second attempt gets a request of its own because a failed check ends the request it runs
  // in. The upper-case key shows that letter case counts here, unlike in names.
  RequestFixture other;
  EXPECT_EQ(endingText(other, [&] { readImage(other.context(), image, loaded, "ABCDEFGHIJKLMNOPQRS"); }),
            "Security check, wrong session application.")
      << "keys compare exactly";
}

// The stored and the present address differ only in their last character. Without the option the
// file loads anyway; with it the request ends, so the comparison must reach the end of the text.
TEST_F(RoundTrip, ClientAddressIsCheckedOnlyWhenAskedFor) {
  newRoot();
  w().env->clientAddress = "192.168.100.200";
  Bytes image = writeImage(w(), root, "app");
  Value loaded = nullValue();
  r().env->clientAddress = "192.168.100.201";
  EXPECT_EQ(readImage(r(), image, loaded, "app"), SessionRead::Loaded);

  setOptionFromText(reader.config, Option::Sessionipcheck, "1");
  EXPECT_EQ(endingText(reader, [&] { readImage(r(), image, loaded, "app"); }),
            "Security check, session continued from a different IP.");

  // A fresh request is needed because the failed check has ended the reader's; it shows that an
  // equal address passes with the option on.
  RequestFixture same;
  setOptionFromText(same.config, Option::Sessionipcheck, "1");
  same.context().env->clientAddress = "192.168.100.200";
  EXPECT_EQ(readImage(same.context(), image, loaded, "app"), SessionRead::Loaded);
}

// Neither request has a client address set. The writer stores an empty text, and with the check
// turned on empty must equal empty, or such sessions could not be continued.
TEST_F(RoundTrip, AnUnknownAddressCountsAsEmpty) {
  newRoot();
  Bytes image = writeImage(w(), root, "app");
  EXPECT_EQ(image[kHeaderClientAddress], 0);
  setOptionFromText(reader.config, Option::Sessionipcheck, "1");
  Value loaded = nullValue();
  EXPECT_EQ(readImage(r(), image, loaded, "app"), SessionRead::Loaded);
}

} // namespace
