// kvxrun, the command-line runner: a page's output on standard output without
// a head, its form input from the arguments, its errors on standard error
// with their positions, and its icode compiled only when missing or stale.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kvxrun/kvxrun_command.h"

namespace fs = std::filesystem;

namespace {

class KvxRun : public ::testing::Test {
protected:
  fs::path root, home, site;

  void SetUp() override {
    char pattern[] = "/tmp/kvxrun-test-XXXXXX";
    root = mkdtemp(pattern);
    home = root / "home";
    site = root / "site";
    fs::create_directories(home);
    fs::create_directories(site);
    write(home / "korvex.ini", "");
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string page(const std::string &name, const std::string &text) const {
    write(site / name, text);
    return (site / name).string();
  }
  CommandOutput run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--home", home.string()});
    return runProgram(kvxrunPath(), arguments);
  }
};

struct FormCase {
  std::vector<std::string> pairs;
  const char *expected;
};

TEST_F(KvxRun, OutputHasNoHeadAndTheArgumentsAreTheFormInput) {
  std::string shown = page("show.kvx", "n=<? ff.n>;"
                                       "a.b=<if isdecl(ff.a)><? ff.a.b html></if>"
                                       "<if isdecl(ff.rest)>;rest=<? ff.rest html></if>\n");
  const FormCase cases[] = {
      {{"n=5"}, "n=5;a.b=\n"},
      {{"n=5", "a.b=x y"}, "n=5;a.b=x y\n"},
      // Values are taken as given: no URL decoding, "=" after the first kept.
      {{"n=%41+1", "rest=p=q&r"}, "n=%41+1;a.b=;rest=p=q&r\n"},
      // Escaped as a request's output would be.
      {{"n=<b>"}, "n=&lt;b&gt;;a.b=\n"},
      // A name given twice takes the last value.
      {{"n=1", "n=2"}, "n=2;a.b=\n"},
  };
  for (const FormCase &c : cases) {
    std::vector<std::string> arguments{shown};
    arguments.insert(arguments.end(), c.pairs.begin(), c.pairs.end());
    CommandOutput result = run(arguments);
    EXPECT_EQ(result.out, c.expected) << c.pairs[0];
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(KvxRun, OutputLargerThanTheClientBufferArrivesWhole) {
  std::string big = page("big.kvx", "<for i = 0, i < 20000, i = i + 1><? i % 10></for>");
  CommandOutput result = run({big});
  ASSERT_EQ(result.out.size(), 20000u);
  EXPECT_EQ(result.out.substr(0, 12), "012345678901");
  EXPECT_EQ(result.status, 0);
}

struct ErrorCase {
  const char *name, *text;
  const char *out;    // what the page wrote before the error
  const char *err;    // the first line on standard error, after the page's path
  int status;
};

TEST_F(KvxRun, ErrorsGoToStandardErrorWithFileLineAndColumn) {
  write(site / "korvex.ini", "include=.\n");
  write(site / "part.html", "in part\n<? 1 / 0>");
  const ErrorCase cases[] = {
      {"divide.kvx", "before\n<let x = 1 / 0>after\n", "before\n", "divide.kvx:2:14: error: Division by zero\n", 1},
      {"undefined.kvx", "a<? nothing + 1>b", "a", "undefined.kvx:1:3: error: Undefined variable: nothing\n", 1},
      {"syntax.kvx", "<if 1>\n", "", "syntax.kvx:1:6: error: syntax error\n", 1},
      {"include.kvx", "<include part.html>", "in part\n", "part.html:2:8: error: Division by zero\n", 1},
  };
  for (const ErrorCase &c : cases) {
    CommandOutput result = run({page(c.name, c.text)});
    EXPECT_EQ(result.out, c.out) << c.name;
    std::string first = result.err.substr(0, result.err.find('\n') + 1);
    EXPECT_EQ(first, (site / c.err).string()) << c.name << ": " << result.err;
    EXPECT_EQ(result.status, c.status) << c.name;
  }
}

TEST_F(KvxRun, TheMemoryLimitEndsTheRunWithItsReason) {
  write(site / "korvex.ini", "memlimit=2000\n");
  CommandOutput result = run({page("grow.kvx", "<let s = \"x\"><while true><let s = s + s></while>")});
  EXPECT_NE(result.err.find("Memory limit exeeded"), std::string::npos) << result.err;
  EXPECT_EQ(result.status, 1);
}

TEST_F(KvxRun, UsageHelpAndMissingPages) {
  std::string fine = page("fine.kvx", "fine");
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"--frobnicate", fine}).status, 2);
  EXPECT_EQ(run({fine, "no-equals-sign"}).status, 2);
  EXPECT_EQ(run({fine, "=value"}).status, 2);
  CommandOutput missing = run({(site / "missing.kvx").string()});
  EXPECT_EQ(missing.err, "kvxrun: " + (site / "missing.kvx").string() + ": no such page\n");
  EXPECT_EQ(missing.status, 2);
  CommandOutput help = run({"--help"});
  EXPECT_NE(help.out.find("usage: kvxrun"), std::string::npos);
  EXPECT_EQ(help.status, 0);
  // A korvex.ini the server would refuse the page for.
  write(site / "refused/korvex.ini", "name=" + std::string(1100, 'x') + "\n");
  CommandOutput refused = run({page("refused/page.kvx", "never")});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.status, 2);
}

TEST_F(KvxRun, AStaleIcodeIsRecompiledAndACurrentOneLoaded) {
  std::string versioned = page("versioned.kvx", "first\n");
  fs::path icode = site / "versioned.kvc";
  CommandOutput compiled = run({"--time", versioned});
  EXPECT_EQ(compiled.out, "first\n");
  ASSERT_TRUE(fs::exists(icode));
  EXPECT_EQ(compiled.err.find("compile none"), std::string::npos) << compiled.err;

  auto written = fs::last_write_time(icode);
  CommandOutput loaded = run({"--time", versioned});
  EXPECT_EQ(loaded.out, "first\n");
  EXPECT_NE(loaded.err.find("kvxrun: compile none (icode current), run "), std::string::npos) << loaded.err;
  EXPECT_NE(loaded.err.find(" KB\n"), std::string::npos) << loaded.err;
  EXPECT_EQ(fs::last_write_time(icode), written);

  // The page changes after its icode was written.
  write(site / "versioned.kvx", "second\n");
  fs::last_write_time(site / "versioned.kvx", written + std::chrono::seconds(2));
  CommandOutput recompiled = run({versioned});
  EXPECT_EQ(recompiled.out, "second\n");
  EXPECT_EQ(recompiled.status, 0);
  EXPECT_NE(fs::last_write_time(icode), written);

  // A page whose new text does not compile keeps its old icode and does not run it.
  write(site / "versioned.kvx", "<if 1>\n");
  fs::last_write_time(site / "versioned.kvx", written + std::chrono::seconds(4));
  CommandOutput broken = run({versioned});
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.status, 1);
}

TEST_F(KvxRun, ALibraryIsCompiledFirst) {
  write(site / "korvex.ini", "lib=" + (site / "lib.kvx").string() + "\n");
  write(site / "lib.kvx", "<def greet who>hello <? who></def>");
  CommandOutput result = run({page("user.kvx", "<greet who=\"you\">\n")});
  EXPECT_EQ(result.out, "hello you\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(fs::exists(site / "lib.kvc"));
  EXPECT_TRUE(fs::exists(site / "user.kvc"));
}

} // namespace
