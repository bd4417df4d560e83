// Dynamic includes end to end: the page computes an include file's name, the
// file runs from its preprocessed icode file in the page's frame, and a
// developer preprocesses it through the page's `$debug=inc` request.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

class DynamicIncludes : public ::testing::Test {
protected:
  TestServer server;
  // Its initializer reads server.root, so `server` must stay declared above it.
  fs::path includes = server.root / "inc";

  void SetUp() override {
    fs::create_directories(includes);
    configure("debugip=localhost\n");
    writeInclude("add.kvx", "<let x = x + 10>+");
    writeInclude("part.kvx", "part");
    writeInclude("calls.kvx", "<def inner>in</def><greet>,<inner>");
    // x starts at 1 and is printed after the include, so the number in brackets shows whether the
    // include changed the page's own variable.
    server.writeFile("page.kvx", "<def greet>hello</def><let x = 1><include><? ff.f></include>[<? x>]");
    ASSERT_TRUE(server.start());
  }
  // Writes the whole file anew, keeping the error log and the include path. A test may call it
  // while the server runs, to change what `lines` holds.
  void configure(const std::string &lines) {
    server.writeGlobalIni("errorlog=" + (server.root / "error.log").string() + "\ninclude=" + includes.string() +
                          "\n" + lines);
  }
  void writeInclude(const std::string &name, const std::string &text) {
    std::FILE *f = std::fopen((includes / name).c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::string get(const std::string &url) { return bodyOf(roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n\r\n")); }
  // The page with its include named f, compiled first when needed.
  std::string page(const std::string &f) {
    std::string url = "/page.kvx?f=" + f;
    std::string response = roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n\r\n");
    std::string location = headerOf(response, "Location");
    // A page that had to be compiled answers with a redirect, which is followed here. One already
    // compiled answers directly, without a Location.
    return location.empty() ? bodyOf(response) : get(location);
  }
  std::string preprocess(const std::string &inc) { return get("/page.kvx?$debug=inc&inc=" + inc); }
  // Sets the access and modification times back, so a test can make a file look outdated without
  // waiting.
  static void makeOlder(const fs::path &file, int seconds) {
    struct utimbuf times{std::time(nullptr) - seconds, std::time(nullptr) - seconds};
    utime(file.c_str(), &times);
  }
};

TEST_F(DynamicIncludes, PreprocessedFileRunsInThePagesFrame) {
  std::string done = preprocess("add.kvx");
  EXPECT_NE(done.find("<HTML><HEAD></HEAD><BODY BGCOLOR=WHITE>\nPreprocessing of include file add.kvx completed.<br>"),
            std::string::npos)
      << done;
  EXPECT_TRUE(fs::exists(includes / "add.kvi"));
  // The page sets x to 1, the include adds 10 and prints "+", and the page then prints 11.
  EXPECT_EQ(page("add.kvx"), "+[11]");
  // The include uses the page's definitions; its own last only while it runs.
  preprocess("calls.kvx");
  // greet comes from the page and inner from the include itself; x is untouched and stays 1.
  EXPECT_EQ(page("calls.kvx"), "hello,in[1]");
}

// A call site that ran while an include had its own definition of the name
// calls the page's definition again once the include is over.
TEST_F(DynamicIncludes, CallsAfterTheIncludeFindThePagesDefinitionsAgain) {
  writeInclude("redefine.kvx", "<def greet>inside</def><both>");
  server.writeFile("again.kvx", "<def greet>hello</def><def both><greet></def><both>|<include>redefine.kvx</include>|"
                                "<both>");
  // Preprocessed on this page's definitions, where `both` is known.
  get("/again.kvx?$debug=inc&inc=redefine.kvx");
  std::string response = roundTrip(server.port, "GET /again.kvx HTTP/1.0\r\n\r\n");
  EXPECT_EQ(get(headerOf(response, "Location")), "hello|inside|hello");
}

TEST_F(DynamicIncludes, SeveralFilesAtOnceAndQuietly) {
  // `inc.a` and `inc.b` each name one file. With `quiet=1` the completion notes are left out and
  // just the empty HTML frame remains.
  EXPECT_EQ(get("/page.kvx?$debug=inc&quiet=1&inc.a=add.kvx&inc.b=part.kvx"),
            "<HTML><HEAD></HEAD><BODY BGCOLOR=WHITE>\n</BODY></HTML>\n");
  EXPECT_TRUE(fs::exists(includes / "add.kvi"));
  EXPECT_TRUE(fs::exists(includes / "part.kvi"));
  EXPECT_EQ(page("part.kvx"), "part[1]");
}

TEST_F(DynamicIncludes, ChangedSourceIsNotUpToDate) {
  preprocess("add.kvx");
  // The .kvi file was written after its source; 100 seconds back makes it the older of the two.
  makeOlder(includes / "add.kvi", 100);
  std::string body = page("add.kvx");
  // rfind() with position 0 tests whether the body starts with the text, so the note must come
  // before any other output.
  EXPECT_EQ(body.rfind("Preprocessed Dynamic Include File not up to date: \"" + (includes / "add.kvi").string() +
                           "\n<br><a href=\"/page.kvx?$debug=inc&back=t&inc=add.kvx\">Preprocess Include File</a>",
                       0),
            0u)
      << body;
  EXPECT_NE(body.find("Dynamic Include File not up to date: : add.kvx"), std::string::npos) << body;
}

TEST_F(DynamicIncludes, MissingFilesGetANoteWithThePreprocessingLink) {
  std::string missing = page("none.kvx");
  EXPECT_EQ(missing.rfind("Dynamic Include File not found: \"none.kvx&quot; using path  &quot;" + includes.string() +
                              "\n<br><a href=\"/page.kvx?$debug=inc&back=t&inc=none.kvx\">",
                          0),
            0u)
      << missing;
  // This source exists but was never preprocessed, so the note differs from the one for none.kvx,
  // which has no source at all.
  std::string unprocessed = page("part.kvx");
  EXPECT_EQ(unprocessed.rfind("Preprocessed Dynamic Include File not found: \"part.kvx&quot;", 0), 0u) << unprocessed;
  EXPECT_NE(unprocessed.find("Preprocessed Dynamic Include File not found: : part.kvx"), std::string::npos);
}

TEST_F(DynamicIncludes, OthersSeeNoNote) {
  // Removes `debugip` while the server runs; from here on the same client is no developer.
  configure("");
  std::string body = page("none.kvx");
  EXPECT_EQ(body.find("Dynamic Include"), std::string::npos) << body;
  EXPECT_NE(body.find("Sorry, a transient error occurred"), std::string::npos) << body;
  // Nor may they preprocess: the page runs instead.
  EXPECT_EQ(get("/page.kvx?$debug=inc&inc=add.kvx&f=part.kvx").find("Preprocessing"), std::string::npos);
  // The missing .kvi file proves that the request was ignored, beyond its note not being shown.
  EXPECT_FALSE(fs::exists(includes / "add.kvi"));
}

TEST_F(DynamicIncludes, NamesAreChecked) {
  // The absolute path is refused when the page runs, the wrong extension below when preprocessing:
  // both ways check the name.
  std::string body = page("/etc/passwd");
  EXPECT_NE(body.find("Include filenames must be relative and end on .kvx or .html"), std::string::npos) << body;
  body = preprocess("x.txt");
  EXPECT_NE(body.find("Include filenames must be relative and end on .kvx or .html"), std::string::npos) << body;
}

TEST_F(DynamicIncludes, FileIncludedStaticallyIsNotIncludedAgain) {
  server.writeFile("both.kvx", "<include part.kvx>|<include><? \"part.kvx\"></include>|");
  std::string response = roundTrip(server.port, "GET /both.kvx HTTP/1.0\r\n\r\n");
  // The static include prints "part" and the dynamic one nothing, which leaves the two bars side
  // by side. No preprocessing is needed for that.
  EXPECT_EQ(get(headerOf(response, "Location")), "part||");
  std::string refused = get("/both.kvx?$debug=inc&inc=part.kvx");
  EXPECT_NE(refused.find("Dynamic include file already included statically"), std::string::npos) << refused;
}

TEST_F(DynamicIncludes, SyntaxErrorsInTheIncludeFile) {
  writeInclude("bad.kvx", "<if 1>unclosed");
  std::string body = preprocess("bad.kvx");
  EXPECT_NE(body.find("Syntax errors in dynamic include file: bad.kvx"), std::string::npos) << body;
  // A source with errors leaves no .kvi file that a page could run.
  EXPECT_FALSE(fs::exists(includes / "bad.kvi"));
}

TEST_F(DynamicIncludes, ContinuationScripts) {
  // `%22` and `%3C` decode to a quote and a less-than sign. Both come out as spaces, so they
  // cannot end the quoted string or open a tag in the page.
  std::string body = get("/page.kvx?$debug=inc&quiet=1&inc=part.kvx&back=t&redirect=/x%22y%3C.kvx");
  EXPECT_NE(body.find("<script language=\"javascript\"> window.location=\"/x y .kvx\";</script>"
                      "<noscript><a href=\"/x y .kvx\">Continue</a>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<script language=\"javascript\"> window.history.back();</script>"
                      "<noscript>Please press back.</noscript>"),
            std::string::npos)
      << body;
}

} // namespace
