// The kvxdis command on files written by a request, and on damaged ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "codegen/code_bytes.h"
#include "sample_unit.h"
#include "support/request_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs kvxdis as a separate process and checks its exit status and the text it prints. The fixture
// assembles a library unit and a page unit and writes them to a temporary directory, so the
// command meets them only as files on disk. The tests list those files, damage single words in
// them first, or hand over page sources. KORVEX_BIN must name the directory that holds the
// program.
struct CommandRun {
  int status;
  std::string output; // standard output and standard error
};

CommandRun kvxdis(const std::string &arguments) {
  std::string command = std::string(std::getenv("KORVEX_BIN")) + "/kvxdis " + arguments + " 2>&1";
  CommandRun run{-1, ""};
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  int status = pclose(pipe);
  // A command ended by a signal gives -1, like a pipe that could not be opened, so neither can
  // pass for one of the exit codes 0, 1 or 2.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class Kvxdis : public ::testing::Test, public RequestFixture {
protected:
  fs::path dir = fs::temp_directory_path() / ("korvex-kvxdis-" + std::to_string(getpid()));
  // Both paths are built from dir, which therefore has to stay declared before them.
  std::string library = (dir / "lib.kvc").string(), page = (dir / "page.kvc").string();

  void SetUp() override {
    fs::create_directories(dir);
    // The library is registered ahead of the page; the listing test relies on this order when it
    // expects the page as source 2.
    CodeUnit &lib = sample::libraryUnit(context(), registerSource(context(), "/www/lib.kvx", nullptr));
    writeIcode(context(), lib, library.c_str());
    installUnit(context(), lib);
    std::uint16_t file = registerSource(context(), "/www/page.kvx", nullptr);
    CodeUnit &unit = sample::pageUnit(context(), file);
    unit.firstFile = file;
    writeIcode(context(), unit, page.c_str());
  }
  void TearDown() override { fs::remove_all(dir); }

  void patchWord(const std::string &file, std::streamoff at, std::uint32_t value) {
    // Opening for reading and writing keeps the existing bytes, so only the four at the given
    // offset change.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    std::uint8_t bytes[4];
    writeU32(bytes, value);
    f.seekp(at);
    f.write(reinterpret_cast<char *>(bytes), 4);
  }
};

TEST_F(Kvxdis, ListsEachFileStackedOnTheOneBefore) {
  CommandRun run = kvxdis("--no-numbers " + library + " " + page);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("== " + library + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("DEF_HEADER        helper code 8 next -"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("source 2: /www/page.kvx"), std::string::npos) << run.output;
  std::size_t call = run.output.find("CALL_TAG          box (width, -) body end -> 283 ");
  ASSERT_NE(call, std::string::npos) << run.output;
  // The first "; " behind the call starts its position. The 20 characters include the line end, so
  // 6:1 cannot match a longer column such as 6:12.
  EXPECT_EQ(run.output.substr(run.output.find("; ", call), 20), "; /www/page.kvx 6:1\n");
}

TEST_F(Kvxdis, SaysWhyAFileIsRefused) {
  patchWord(library, 4, 105);
  CommandRun run = kvxdis(library);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("has another icode version than 104"), std::string::npos) << run.output;

  // pageUnit puts a text instruction at offset 0, so offset 1 lands within it.
  patchWord(page, 20, 1); // the main code starts inside an instruction
  run = kvxdis(page);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("Invalid Token in Include File"), std::string::npos) << run.output;

  EXPECT_EQ(kvxdis("").status, 2);
}

TEST_F(Kvxdis, CompilesAndListsPages) {
  std::string good = (dir / "good.kvx").string(), bad = (dir / "bad.kvx").string();
  // The temporary stream closes at the end of the statement, so the source is complete before the
  // command starts.
  std::ofstream(good) << "<def f a>[<? a>]</def><f 1>";
  std::ofstream(bad) << "<if a>x";
  CommandRun run = kvxdis("--no-numbers --no-positions " + good);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("     4  CALL_TAG          f (-)\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("DEF_HEADER        f code"), std::string::npos) << run.output;

  run = kvxdis(bad);
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find(bad + ":1:"), std::string::npos) << run.output;
  // A page that fails to compile still gets its heading, besides the message with file and line.
  EXPECT_NE(run.output.find("== " + bad), std::string::npos) << run.output;
}

} // namespace
