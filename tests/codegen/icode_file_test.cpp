// Icode files: names, writing, loading into a request whose numbers differ,
// stacking, currency, and files that are short, damaged or foreign.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codegen/code_unit.h"
#include "codegen/disassembler.h"
#include "codegen/headers.h"
#include "codegen/icode_file.h"
#include "codegen/instruction.h"
#include "core/abort.h"
#include "core/errors.h"
#include "core/messages.h"
#include "sample_unit.h"
#include "server/context_setup.h"
#include "support/request_fixture.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::string;

// Binary mode keeps every byte as stored, which matters because the tests address the file by
// offset. A file that cannot be opened gives an empty string instead of an error.
Bytes readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held before. The stream is closed on return, so the bytes can be
// loaded straight afterwards.
void writeFile(const fs::path &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void setModTime(const fs::path &path, time_t seconds, long nanoseconds = 0) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::uint32_t word(const Bytes &b, std::size_t at) { return readU32(reinterpret_cast<const std::uint8_t *>(b.data()) + at); }
// Overwrites four bytes in place. Nothing is inserted, so all other offsets in the file stay
// valid; the range is not checked, so the caller must pass an offset that lies inside the string.
void putWord(Bytes &b, std::size_t at, std::uint32_t v) { writeU32(reinterpret_cast<std::uint8_t *>(b.data()) + at, v); }
void putHalf(Bytes &b, std::size_t at, std::uint16_t v) { writeU16(reinterpret_cast<std::uint8_t *>(b.data()) + at, v); }

// Where the code starts in a file: behind the header and the file table.
std::size_t codeStart(const Bytes &b) {
  // Words 40 and 44 hold the last and the first file number, both inclusive. With both at 1 there
  // is one record, so the strings' length word is at 48 + 20 = 68. If it says 20, the strings end
  // at 68 + 4 + 20 = 92, and rounding up to a multiple of 8 puts the code at 96.
  std::size_t records = word(b, 40) + 1 - word(b, 44);
  std::size_t stringsAt = 48 + 20 * records;
  return (stringsAt + 4 + word(b, stringsAt) + 7) & ~std::size_t{7};
}

// Offset of the n-th instruction with this opcode in a unit's code.
std::uint32_t find(const CodeUnit &unit, Op op, int n = 0) {
  // Walks from instruction to instruction by decoded length, so an operand byte that happens to
  // equal the opcode is not taken for a match. Code that does not decode ends the search.
  for (std::uint32_t at = 0; at < unit.length;) {
    Instruction ins;
    if (!decodeInstruction(unit.code, unit.length, at, ins)) break;
    // The && counts n down on matching opcodes only: n = 1 skips the first match and returns the
    // second.
    if (ins.op == op && n-- == 0) return at;
    at += ins.length;
  }
  // Marks the test as failed but lets it continue, with 0 standing in for the offset.
  ADD_FAILURE() << "no " << opcodeName(op);
  return 0;
}

// One line per stored message, oldest first, with text and info joined without a separator. A null
// part counts as empty, so a request without messages gives an empty string.
std::string storedMessages(const RequestContext &ctx) {
  std::string text;
  for (const Message *m = ctx.errors->messageHead; m; m = m->next)
    text += std::string(m->text ? m->text : "") + (m->info ? m->info : "") + "\n";
  return text;
}

// Filled by recordDefinition in the order in which definitions are entered. It outlives a single
// test, so a test that uses it has to clear it first.
std::vector<std::string> entered;
void recordDefinition(RequestContext &ctx, Ident name, CodeUnit &, std::uint32_t) {
  entered.push_back(identText(ctx, name));
}

class IcodeFiles : public ::testing::Test {
protected:
  RequestFixture writer; // the request that compiles and writes
  fs::path dir;
  fs::path page, library, pageIcode, libraryIcode;
  // Lies far enough in the past that a source can be moved on by 5 seconds without reaching the
  // present.
  time_t sourceTime = time(nullptr) - 1000;

  void SetUp() override {
    static int serial = 0;
    // Memory-backed when the machine has it: the damage tests write thousands of files.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // The process number keeps test programs running side by side apart, and the serial number
    // separates the tests within one process.
    dir = base / ("korvex-icode-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    fs::create_directories(dir);
    page = dir / "page.kvx";
    library = dir / "lib.kvx";
    pageIcode = dir / "page.kvc";
    libraryIcode = dir / "lib.kvc";
    writeFile(page, "<p>Hello <? visitor>\n");
    writeFile(library, "<def helper><? libvar></def>\n");
    // Both sources need a known time before any unit is built, because staleness is later judged
    // against it.
    setModTime(page, sourceTime);
    setModTime(library, sourceTime);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Registers the path in the given request and returns its file number, which has a meaning in
  // that request only.
  std::uint16_t source(RequestFixture &request, const fs::path &path) {
    return registerSource(request.context(), path.c_str(), nullptr);
  }
  // The page written on its own.
  CodeUnit &writePage() {
    CodeUnit &unit = sample::pageUnit(writer.context(), source(writer, page));
    writeIcode(writer.context(), unit, pageIcode.c_str());
    return unit;
  }
  // The library, then the page built on it.
  void writeLibraryAndPage() {
    CodeUnit &lib = sample::libraryUnit(writer.context(), source(writer, library));
    writeIcode(writer.context(), lib, libraryIcode.c_str());
    // The library must be installed before the page unit is built and written, so that the page's
    // icode records it as the unit below.
    installUnit(writer.context(), lib);
    std::uint16_t first = source(writer, page);
    CodeUnit &unit = sample::pageUnit(writer.context(), first);
    // Tells where the page's own sources begin. The library was registered earlier and has a lower
    // number, so a change to the library does not count as a change to the page.
    unit.firstFile = first;
    writeIcode(writer.context(), unit, pageIcode.c_str());
  }
  // Loads bytes as an icode file in a fresh request.
  CodeUnit *loadBytes(RequestFixture &request, const Bytes &bytes) {
    // Every call reuses the same file name. Positions are read from the file only when needed, so
    // a unit from an earlier call can no longer get its positions once this has run again.
    fs::path file = dir / "probe.kvc";
    writeFile(file, bytes);
    return loadIcode(request.context(), file.c_str());
  }
};

// Only the last extension is replaced, and a dot in a directory name does not count as one. A
// source without an extension gets no icode name, with or without a code path. The code path is
// put in front of the whole source path with exactly one slash between them, and the value "off"
// acts like no code path.
TEST_F(IcodeFiles, NamesGoBesideTheSourceOrBelowTheCodePath) {
  struct Case {
    const char *codepath; // null: none
    const char *source;
    const char *extension;
    const char *expected; // null: no icode name
  } cases[] = {
      {nullptr, "/www/page.kvx", kCompiledPageExtension, "/www/page.kvc"},
      {nullptr, "/www/inc/part.kvx", kPreprocessedIncludeExtension, "/www/inc/part.kvi"},
      {nullptr, "/www/page.tar.kvx", "kvc", "/www/page.tar.kvc"},
      {nullptr, "/www.d/page", "kvc", nullptr},
      {nullptr, "page", "kvc", nullptr},
      {"/var/code", "/www/page.kvx", "kvc", "/var/code/www/page.kvc"},
      {"/var/code/", "/www/page.kvx", "kvc", "/var/code/www/page.kvc"},
      {"/var/code", "rel/page.kvx", "kvi", "/var/code/rel/page.kvi"},
      {"/var/code", "/www.d/page", "kvc", nullptr},
      {"off", "/www/page.kvx", "kvc", "/www/page.kvc"},
  };
  for (const Case &c : cases) {
    // A fresh request per case, since a code path set for one case would otherwise still hold in
    // the next.
    RequestFixture request;
    if (c.codepath) setOptionFromText(request.config, Option::Codepath, c.codepath);
    std::optional<std::string> name = icodeName(request.context(), c.source, c.extension);
    if (c.expected) EXPECT_EQ(name.value_or("(none)"), c.expected) << c.source;
    else EXPECT_FALSE(name) << c.source << " -> " << *name;
  }
}

TEST_F(IcodeFiles, ALoadedUnitHasEveryNameRenumberedIntoTheLoadingRequest) {
  CodeUnit &written = writePage();
  // With these options the listing must come out the same in both requests, so it can be compared
  // as text. The default listing shows the numbers as well and is expected to differ below.
  const DisassemblyOptions names{false, true};
  std::string listing = disassemble(writer.context(), written, names);

  RequestFixture reader; // numbers differ: other names and another source came first
  for (const char *other : {"unrelated", "another", "third"}) internIdent(reader.context(), other);
  registerSource(reader.context(), "/elsewhere/form.kvx", nullptr);
  CodeUnit *loaded = loadIcode(reader.context(), pageIcode.c_str());
  ASSERT_NE(loaded, nullptr) << storedMessages(reader.context());
  EXPECT_EQ(loaded->positions, nullptr); // read when first needed

  EXPECT_EQ(disassemble(reader.context(), *loaded, names), listing);
  EXPECT_NE(disassemble(reader.context(), *loaded), disassemble(writer.context(), written));
  // The one-byte built-in number is mapped like every name; built-ins are
  // registered before anything else, so it is the same in every request.
  std::uint32_t call = find(*loaded, Op::CALL_BUILTIN);
  // Interning a name that is already known returns its existing number, so this compares the
  // operand byte with the reader's own number for "len".
  EXPECT_EQ(loaded->code[call + 2], internIdent(reader.context(), "len"));
  EXPECT_EQ(written.code[call + 2], internIdent(writer.context(), "len"));
  EXPECT_EQ(loaded->code[call + 2], written.code[call + 2]);
}

// A file loaded again is not checked again; its own names still get the
// numbers of each loading request, whatever that request interned first.
// The second load of each request finds the file's names interned at the
// file's own numbers, which the next request gives to other names.
TEST_F(IcodeFiles, AFileLoadedAgainGetsEachRequestsNumbers) {
  CodeUnit &written = writePage();
  const DisassemblyOptions names{false, true};
  std::string listing = disassemble(writer.context(), written, names);
  const std::vector<std::vector<const char *>> internedFirst = {{}, {"unrelated", "another"}, {"x9"}};
  for (const auto &first : internedFirst) {
    RequestFixture reader;
    for (const char *name : first) internIdent(reader.context(), name);
    for (int load = 1; load <= 2; ++load) {
      CodeUnit *loaded = loadIcode(reader.context(), pageIcode.c_str());
      ASSERT_NE(loaded, nullptr) << storedMessages(reader.context());
      EXPECT_EQ(disassemble(reader.context(), *loaded, names), listing) << first.size() << " names first, load " << load;
    }
  }
}

TEST_F(IcodeFiles, PositionsAreReadFromTheFileWhenFirstNeeded) {
  CodeUnit &written = writePage();
  std::uint32_t call = find(written, Op::CALL_BUILTIN);
  RequestFixture reader;
  // Takes a file number first, so the page gets a different number here than in the writer. The
  // position's file is therefore compared by name and not by number.
  registerSource(reader.context(), "/elsewhere/form.kvx", nullptr);
  CodeUnit *loaded = loadIcode(reader.context(), pageIcode.c_str());
  ASSERT_NE(loaded, nullptr);
  Position pos = positionAt(reader.context(), *loaded, call);
  EXPECT_EQ(pos.line, 5);
  EXPECT_EQ(pos.column, 4);
  EXPECT_EQ(sourceFileName(reader.context(), pos.file), page.string());
  EXPECT_EQ(storedMessages(reader.context()), "");
}

// A unit remembers which compilation it came from. When its positions are wanted and the file now
// carries another creation time, the lookup gives kNoPosition and stores a warning, but the
// request goes on.
TEST_F(IcodeFiles, PositionsOfAFileReplacedSinceLoadingAreNotTaken) {
  writePage();
  RequestFixture reader;
  CodeUnit *loaded = loadIcode(reader.context(), pageIcode.c_str());
  ASSERT_NE(loaded, nullptr);
  Bytes bytes = readFile(pageIcode);
  putWord(bytes, 32, word(bytes, 32) + 1); // another creation time: another compilation
  writeFile(pageIcode, bytes);
  EXPECT_EQ(positionAt(reader.context(), *loaded, 0), kNoPosition);
  EXPECT_EQ(storedMessages(reader.context()), "Error reading icode file.: " + pageIcode.string() + "\n");
}

TEST_F(IcodeFiles, InstallingEntersEveryProcedureAndClassIncludingMembers) {
  writePage();
  RequestFixture reader;
  // Has to be in place before installUnit, which reports each definition through this hook. The
  // expected order shows a class being entered before its member.
  reader.context().code->enterDefinition = recordDefinition;
  entered.clear();
  CodeUnit *loaded = loadIcode(reader.context(), pageIcode.c_str());
  ASSERT_NE(loaded, nullptr);
  installUnit(reader.context(), *loaded);
  EXPECT_EQ(entered, (std::vector<std::string>{"greet", "Point", "move"}));
  EXPECT_EQ(reader.context().code->installed, loaded);
}

TEST_F(IcodeFiles, OnlyVersion104WithTheRightMagicNumberLoads) {
  writePage();
  Bytes good = readFile(pageIcode);
  // Each case overwrites one header word of an otherwise good file, so the refusal can only come
  // from that word. The versions on either side of 104 are both refused; a newer one is no more
  // acceptable than an older one.
  struct Case {
    std::size_t at;
    std::uint32_t value;
    IcodeRefusal reason;
  } cases[] = {
      {4, 103, IcodeRefusal::WrongVersion},
      {4, 105, IcodeRefusal::WrongVersion},
      {4, 0, IcodeRefusal::WrongVersion},
      {0, 0x57B0CB07, IcodeRefusal::NotIcode},
  };
  for (const Case &c : cases) {
    RequestFixture reader;
    Bytes bytes = good;
    putWord(bytes, c.at, c.value);
    EXPECT_EQ(loadBytes(reader, bytes), nullptr) << c.value;
    EXPECT_EQ(reader.context().code->lastRefusal, c.reason) << c.value;
    EXPECT_EQ(storedMessages(reader.context()), "") << c.value; // silently: the source is compiled instead
  }
  RequestFixture reader;
  EXPECT_EQ(loadIcode(reader.context(), (dir / "missing.kvc").c_str()), nullptr);
  EXPECT_EQ(reader.context().code->lastRefusal, IcodeRefusal::CannotOpen);
  // The undamaged bytes load through the same probe file, and in a request that has just refused
  // another one. That shows the refusals above come from the changed words and not from the way
  // the bytes are written.
  EXPECT_NE(loadBytes(reader, good), nullptr);
}

// The blocks depend on their order: the last one rewrites the library's icode on disk, and the
// earlier ones need it as it was written.
TEST_F(IcodeFiles, AUnitLoadsOnlyOnTheUnitItWasBuiltOn) {
  writeLibraryAndPage();
  {
    RequestFixture reader; // the page without its library
    EXPECT_EQ(loadIcode(reader.context(), pageIcode.c_str()), nullptr);
    EXPECT_EQ(reader.context().code->lastRefusal, IcodeRefusal::Stacking);
  }
  {
    RequestFixture reader; // library first, then the page
    CodeUnit *lib = loadIcode(reader.context(), libraryIcode.c_str());
    ASSERT_NE(lib, nullptr);
    installUnit(reader.context(), *lib);
    CodeUnit *unit = loadIcode(reader.context(), pageIcode.c_str());
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->below, lib);
    // File numbers inside the unit were shifted to follow the library's, so the position must name
    // the page's first file as numbered in this request.
    EXPECT_EQ(positionAt(reader.context(), *unit, 0).file, unit->firstFile);
    // A library built on no unit is refused on top of another, unless asked for.
    EXPECT_EQ(loadIcode(reader.context(), libraryIcode.c_str()), nullptr);
    EXPECT_EQ(reader.context().code->lastRefusal, IcodeRefusal::Stacking);
    EXPECT_NE(loadIcode(reader.context(), libraryIcode.c_str(), kLoadOnTop), nullptr);
  }
  {
    RequestFixture reader; // the library was compiled again since
    Bytes lib = readFile(libraryIcode);
    // Only the creation time changes and the code stays identical, yet the page must be refused:
    // it is tied to one particular compilation of the library, not to its contents.
    putWord(lib, 32, word(lib, 32) + 10);
    writeFile(libraryIcode, lib);
    CodeUnit *newer = loadIcode(reader.context(), libraryIcode.c_str());
    ASSERT_NE(newer, nullptr);
    installUnit(reader.context(), *newer);
    EXPECT_EQ(loadIcode(reader.context(), pageIcode.c_str()), nullptr);
    EXPECT_EQ(reader.context().code->lastRefusal, IcodeRefusal::Stacking);
  }
}

TEST_F(IcodeFiles, AStackedUnitKeepsTheLibraryNamesItUsesWhateverTheNumbering) {
  writeLibraryAndPage();
  RequestFixture reader;
  // Takes an identifier number before the library is loaded, so neither file's stored numbers can
  // be right by chance.
  internIdent(reader.context(), "shifts every number");
  CodeUnit *lib = loadIcode(reader.context(), libraryIcode.c_str());
  ASSERT_NE(lib, nullptr);
  installUnit(reader.context(), *lib);
  CodeUnit *unit = loadIcode(reader.context(), pageIcode.c_str());
  ASSERT_NE(unit, nullptr);
  std::uint32_t load = find(*unit, Op::LOAD_VAR);
  // The operand is a 16-bit identifier number two bytes into the instruction. Looking it up in the
  // reader gives the right text only if loading has translated it.
  EXPECT_STREQ(identText(reader.context(), readU16(unit->code + load + 2)), "visitor");
}

TEST_F(IcodeFiles, TouchingASourceMakesTheIcodeStale) {
  writeLibraryAndPage();
  RequestFixture reader;
  CodeUnit *lib = loadIcode(reader.context(), libraryIcode.c_str());
  ASSERT_NE(lib, nullptr);
  installUnit(reader.context(), *lib);
  CodeUnit *unit = loadIcode(reader.context(), pageIcode.c_str());
  ASSERT_NE(unit, nullptr);
  registerSource(reader.context(), kFormArgumentsName, nullptr, SourceKind::FormArguments);
  EXPECT_TRUE(icodeCurrent(reader.context(), *lib));
  EXPECT_TRUE(icodeCurrent(reader.context(), *unit));

  setModTime(library, sourceTime + 5);
  EXPECT_FALSE(icodeCurrent(reader.context(), *lib));
  EXPECT_TRUE(icodeCurrent(reader.context(), *unit)); // the page's own sources are unchanged
  setModTime(page, sourceTime + 5);
  EXPECT_FALSE(icodeCurrent(reader.context(), *unit));
  fs::remove(page); // a source that cannot be read does not count
  EXPECT_TRUE(icodeCurrent(reader.context(), *unit));
}

// The file records a source's time in whole seconds; the icode file's own
// time, to the nanosecond, tells what came after a compile in that second.
TEST_F(IcodeFiles, ASourceIsCurrentOnlyAtItsRecordedSecondAndNotAfterTheIcode) {
  constexpr long kHalf = 500'000'000;
  const time_t s = sourceTime;
  struct Case {
    const char *what;
    time_t compiledAt;      // the source's time when the icode was written
    time_t icodeAt;         // the icode's time, half a second into this second
    time_t nowAt;           // the source's time now
    long nowNanoseconds;
    bool current;
  } cases[] = {
      {"unchanged", s, s, s, 0, true},
      {"unchanged, the icode in a later second", s, s + 60, s, 0, true},
      {"touched before the icode was written", s, s, s, kHalf, true},
      {"rewritten within the second, after the icode", s, s, s, kHalf + 1, false},
      {"rewritten in a later second", s, s, s + 1, 0, false},
      {"replaced by a copy with an older time", s, s, s - 100, 0, false},
      {"replaced by a copy with an older time, later in its second", s, s, s - 100, kHalf + 1, false},
      {"dated ahead of the icode", s + 3600, s, s + 3600, kHalf + 1, true},
  };
  for (const Case &c : cases) {
    {
      RequestFixture compiling;
      setModTime(page, c.compiledAt);
      CodeUnit &unit = sample::pageUnit(compiling.context(), source(compiling, page));
      writeIcode(compiling.context(), unit, pageIcode.c_str());
    }
    setModTime(pageIcode, c.icodeAt, kHalf);
    setModTime(page, c.nowAt, c.nowNanoseconds);
    RequestFixture reader;
    CodeUnit *unit = loadIcode(reader.context(), pageIcode.c_str());
    ASSERT_NE(unit, nullptr) << c.what;
    EXPECT_EQ(icodeCurrent(reader.context(), *unit), c.current) << c.what;
  }
}

TEST_F(IcodeFiles, WritingCreatesTheMissingDirectoriesBelowTheCodePath) {
  setOptionFromText(writer.config, Option::Codepath, (dir / "code").string());
  // The code path itself is created here; the directories www and site below it are left for
  // writeIcode to make.
  fs::create_directories(dir / "code");
  std::optional<std::string> name = icodeName(writer.context(), "/www/site/page.kvx", kCompiledPageExtension);
  ASSERT_TRUE(name);
  CodeUnit &unit = sample::libraryUnit(writer.context(), source(writer, library));
  writeIcode(writer.context(), unit, name->c_str());
  EXPECT_TRUE(fs::is_regular_file(dir / "code/www/site/page.kvc"));
  // No file with the .part suffix may be left beside the finished icode.
  EXPECT_FALSE(fs::exists(*name + ".part"));
  RequestFixture reader;
  EXPECT_NE(loadIcode(reader.context(), name->c_str()), nullptr);
}

TEST_F(IcodeFiles, AFileThatCannotBeWrittenEndsTheRequest) {
  // An ordinary file stands where a directory is needed, so creating the path fails for every
  // user. Permission bits would not do, since they do not stop root.
  writeFile(dir / "code", "a file, not a directory");
  setOptionFromText(writer.config, Option::Codepath, (dir / "code").string());
  std::string name = (dir / "code/www/page.kvc").string();
  CodeUnit &unit = sample::libraryUnit(writer.context(), source(writer, library));
  EXPECT_THROW(writeIcode(writer.context(), unit, name.c_str()), RequestAborted);
  EXPECT_NE(writer.errorLog().find("Error writing icode file : " + name), std::string::npos) << writer.errorLog();
}

// Covers each length from 0 up to one byte short of the whole file. Even an empty file counts as a
// read error and not as a foreign file, so each attempt stores a warning, unlike a wrong version
// or magic number.
TEST_F(IcodeFiles, EveryTruncatedFileIsRefusedWithAWarning) {
  writePage();
  Bytes good = readFile(pageIcode);
  fs::path file = dir / "probe.kvc";
  // One request for all: a refused file must leave it as it was.
  auto ctx = createContext();
  std::size_t identifiers = ctx->idents->count;
  for (std::size_t length = 0; length < good.size(); ++length) {
    writeFile(file, good.substr(0, length));
    EXPECT_EQ(loadIcode(*ctx, file.c_str()), nullptr) << length;
    EXPECT_EQ(ctx->code->lastRefusal, IcodeRefusal::ReadError) << length;
    // The newest message is the one from this round. ASSERT stops at the first mismatch, which
    // keeps a general failure from being reported once for every length.
    ASSERT_EQ(ctx->errors->messageTail->text, std::string(kErrorReadingIcode)) << length;
    // Sources and identifiers may be entered into the request only once the whole file has proved
    // readable. Otherwise each refused file would leave some behind.
    EXPECT_EQ(ctx->sources->count, 0u) << length;
    EXPECT_EQ(ctx->idents->count, identifiers) << length;
  }
  // Searching backwards from position 0 can match only at the very start, so this checks how the
  // collected text begins.
  EXPECT_EQ(storedMessages(*ctx).rfind("Error reading icode file.: " + file.string() + "\n", 0), 0u);
}

// Damage to the sections around the code is refused with a null result, and the request can go on
// to compile the source. Damage inside the code is treated more severely: it ends the request.
TEST_F(IcodeFiles, InconsistentSectionsAreReadErrors) {
  writePage();
  const Bytes good = readFile(pageIcode);
  std::size_t code = codeStart(good);
  // The identifiers follow the code at the next multiple of 8, with the code's length taken from
  // header word 8. If the code starts at 96 and is 101 bytes long, it ends at 197 and the
  // identifiers start at 200.
  std::size_t idents = (code + word(good, 8) + 7) & ~std::size_t{7};
  // The first table record starts at 48, so 52 and 60 are fields of that record. Offsets from
  // idents up to 11 lie in the head of the identifier section, with the count at 0 and the size at
  // 8.
  struct Case {
    const char *what;
    std::function<void(Bytes &)> damage;
  } cases[] = {
      {"code larger than the file", [](Bytes &b) { putWord(b, 8, 0x7fffffff); }},
      {"no code", [](Bytes &b) { putWord(b, 8, 0); }},
      {"position table beyond the file", [](Bytes &b) { putWord(b, 12, word(b, 12) + 8); }},
      {"file name outside the strings", [](Bytes &b) { putWord(b, 52, 0x10000); }},
      {"unknown source kind", [](Bytes &b) { putWord(b, 60, 'Z'); }},
      {"first file 0", [](Bytes &b) { putWord(b, 44, 0); }},
      {"identifier out of order", [idents](Bytes &b) { putHalf(b, idents + 12 + 4, 7); }},
      {"identifier section too small", [idents](Bytes &b) { putWord(b, idents + 8, word(b, idents + 8) - 2); }},
      {"more than 65535 identifiers", [idents](Bytes &b) { putWord(b, idents, 70000); }},
  };
  for (const Case &c : cases) {
    RequestFixture reader;
    Bytes bytes = good;
    c.damage(bytes);
    EXPECT_EQ(loadBytes(reader, bytes), nullptr) << c.what;
    EXPECT_EQ(reader.context().code->lastRefusal, IcodeRefusal::ReadError) << c.what;
  }
}

TEST_F(IcodeFiles, DamagedCodeEndsTheRequest) {
  CodeUnit &unit = writePage();
  const Bytes good = readFile(pageIcode);
  const std::size_t code = codeStart(good);
  // Turns an offset in the unit's code into an offset in the file. Offsets found in the writer's
  // unit hold for the file as well, because the code is stored there with the same layout.
  auto in = [code](std::uint32_t offset) { return code + offset; };
  // The second TEXT is used here, as a valid instruction start that is not a jump.
  std::uint32_t branch = find(unit, Op::JUMP_IF_FALSE), text = find(unit, Op::TEXT, 1);
  std::uint32_t load = find(unit, Op::LOAD_VAR), value = find(unit, Op::PUSH_VALUE);
  std::uint32_t def = find(unit, Op::DEF_HEADER), cls = find(unit, Op::CLASS_HEADER);
  std::uint32_t call = find(unit, Op::CALL_TAG), builtin = find(unit, Op::CALL_BUILTIN);
  std::uint32_t brk = find(unit, Op::BREAK), skip = find(unit, Op::DEFAULT_SLOT);
  // Each case breaks one rule and leaves the rest of the file intact. Jump distances are signed
  // 16-bit values counted from the start of the jump, so a target 20 bytes back is stored as
  // 65516. Adding 2 to a good distance lands inside the target instruction. The cases that write
  // at 20 and 24 without in() change header fields that point into the code.
  struct Case {
    const char *what;
    std::function<void(Bytes &)> damage;
  } cases[] = {
      {"no opcode", [&](Bytes &b) { b[in(0)] = static_cast<char>(226); }},
      {"jump out of the code", [&](Bytes &b) { putHalf(b, in(branch + 2), 0x7fff); }},
      {"jump into an instruction", [&](Bytes &b) { putHalf(b, in(branch + 2), readI16(unit.code + branch + 2) + 2); }},
      {"break to no jump", [&](Bytes &b) { putHalf(b, in(brk + 2), static_cast<std::uint16_t>(text - brk)); }},
      {"skip to nowhere", [&](Bytes &b) { putHalf(b, in(skip + 4), 1); }},
      {"name beyond the identifiers", [&](Bytes &b) { putHalf(b, in(load + 2), 0xffff); }},
      {"constant holding a pointer", [&](Bytes &b) { b[in(value + 9)] = 5; }},
      {"built-in number 0", [&](Bytes &b) { b[in(builtin + 2)] = 0; }},
      {"text longer than the code", [&](Bytes &b) { putHalf(b, in(text + 2), 0x7fff); }},
      {"121 call arguments", [&](Bytes &b) { b[in(call + 1)] = 121; }},
      {"call body ending inside an instruction", [&](Bytes &b) { putWord(b, in(call + 4), 15); }},
      {"procedure link leading back", [&](Bytes &b) { putWord(b, in(def + kProcLink), 0xfffffff0); }},
      {"procedure code after its header", [&](Bytes &b) { putHalf(b, in(def + kProcBack), 2); }},
      {"entry slot beyond the slots", [&](Bytes &b) { putHalf(b, in(def + kProcEntries + kEntrySlot), 9); }},
      {"constructor that is no header", [&](Bytes &b) { putWord(b, in(cls + kClassConstructor), 2); }},
      {"main code inside an instruction", [&](Bytes &b) { putWord(b, 20, 1); }},
      {"first definition that is no header", [&](Bytes &b) { putWord(b, 24, 0); }},
      {"code not ending with END", [&](Bytes &b) { b[in(unit.length - 1)] = 80; }},
  };
  for (const Case &c : cases) {
    RequestFixture reader;
    Bytes bytes = good;
    c.damage(bytes);
    // Loading has to throw here; a null result would fail the test. By this point the sections
    // have been accepted and only the code is at fault.
    EXPECT_THROW(loadBytes(reader, bytes), RequestAborted) << c.what;
    EXPECT_NE(reader.errorLog().find("Invalid Token in Include File"), std::string::npos) << c.what;
  }
}

// Damage of any shape: whatever a file holds, loading it, listing and
// installing what loads, and looking up its positions stay inside the bytes.
TEST_F(IcodeFiles, RandomlyDamagedFilesAreLoadedOrRefusedNeverMisread) {
  writeLibraryAndPage();
  const Bytes good = readFile(pageIcode);
  // The fixed seed gives the same damage in every run, so a failing round can be repeated. Adding
  // or removing a call to random() changes all the rounds that follow.
  std::mt19937 random(20240607);
  int loaded = 0;
  for (int round = 0; round < 1500; ++round) {
    Bytes bytes = good;
    int changes = 1 + random() % 4;
    // Changes may hit the same byte twice or write the value already there, so a round can leave
    // the file less damaged than the count suggests, or even unchanged.
    for (int i = 0; i < changes; ++i) bytes[random() % bytes.size()] = static_cast<char>(random());
    // Every tenth round also cuts the file to a random shorter length, possibly 0, which combines
    // truncation with changed bytes.
    if (round % 10 == 0) bytes.resize(random() % bytes.size());
    auto ctx = createContext();
    try {
      fs::path file = dir / "probe.kvc";
      writeFile(file, bytes);
      // The page was built on the library, which this fresh request does not have. Without
      // kLoadAnyBase the stacking check would refuse it and the code behind that check would
      // hardly be exercised.
      if (CodeUnit *unit = loadIcode(*ctx, file.c_str(), kLoadAnyBase)) {
        ++loaded;
        disassemble(*ctx, *unit);
        installUnit(*ctx, *unit);
        // The middle of the code need not be the start of an instruction, so the lookup has to
        // cope with any offset in the unit.
        positionAt(*ctx, *unit, unit->length / 2);
      }
    } catch (const RequestAborted &) {
    }
    // Stands after the try block so that a request is also released when loading or using the unit
    // aborted it.
    destroyContext(std::move(ctx));
  }
  EXPECT_GT(loaded, 0); // some damage (in spare bytes, names, texts) leaves a usable file
}

} // namespace
