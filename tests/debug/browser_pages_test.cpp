// The development pages in a real browser through a real listener: headless
// Chromium renders the syntax-error page of a page with two errors, follows
// a link of the source display from a call to its definition in an included
// file, and renders a debug file through errlib.kvx. Skipped where Chromium
// is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

constexpr char kBrowser[] = "/usr/bin/chromium";

// Opens the display of main.kvx in a frame, clicks the link of the call of
// greet, and reports what the frame shows then.
constexpr char kFollowPage[] = R"(<!DOCTYPE html>
<html><body>
<p id="result">waiting</p>
<iframe id="view" src="/main.kvx?$debug=pp"></iframe>
<script>
const view = document.getElementById('view');
let step = 0;
view.addEventListener('load', () => {
  const doc = view.contentDocument;
  if (step++ === 0) {
    const link = [...doc.querySelectorAll('a')].find(a => (a.getAttribute('href') || '').endsWith('#UTgreet'));
    if (!link) { document.getElementById('result').textContent = 'no link'; return; }
    link.click();
    return;
  }
  const target = doc.getElementsByName('UTgreet')[0];
  document.getElementById('result').textContent =
      'followed to ' + doc.querySelector('h2').textContent.trim() + ' at ' + (target ? target.textContent : 'nothing');
});
</script>
</body></html>
)";

class BrowserPages : public ::testing::Test {
protected:
  TestServer server;

  void SetUp() override {
    if (!fs::exists(kBrowser)) GTEST_SKIP() << "no " << kBrowser;
    fs::create_directories(server.sysroot / "debug");
    server.writeGlobalIni("debugip=localhost\ninclude=" + server.docroot.string() + "\ndebugdir=" +
                          (server.sysroot / "debug").string() + "\n");
    ASSERT_TRUE(server.start());
  }
  // The page as Chromium renders it, after its scripts ran.
  std::string dom(const std::string &url) {
    return runCommand(kBrowser, {"--headless", "--no-sandbox", "--disable-gpu",
                                 "--user-data-dir=" + (server.root / "browser").string(),
                                 "--virtual-time-budget=5000", "--dump-dom",
                                 "http://127.0.0.1:" + std::to_string(server.port) + url})
        .output;
  }
};

TEST_F(BrowserPages, SyntaxErrorPageShowsBothFiles) {
  server.writeFile("broken.kvx", "<html>\n<if x>one\n<include part.kvx>\n</html>\n");
  server.writeFile("part.kvx", "<? 1 + >\n");
  std::string page = dom("/broken.kvx");
  EXPECT_NE(page.find("<h1> k<i>or</i>vex Syntax Errors Found</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h2> File: " + (server.docroot / "broken.kvx").string() + " </h2>"), std::string::npos);
  EXPECT_NE(page.find("<h2> File: " + (server.docroot / "part.kvx").string() + " </h2>"), std::string::npos);
  EXPECT_NE(page.find("<a name=\"msg1\">"), std::string::npos) << page;
  EXPECT_NE(page.find("No More Error Messages"), std::string::npos) << page;
}

TEST_F(BrowserPages, ACallLeadsToItsDefinition) {
  server.writeFile("lib.kvx", "<def greet who>Hello <? who></def>\n");
  server.writeFile("main.kvx", "<include lib.kvx>\n<greet who=\"you\">\n");
  server.writeFile("follow.html", kFollowPage);
  std::string page = dom("/follow.html");
  EXPECT_NE(page.find("<p id=\"result\">followed to File: " + (server.docroot / "lib.kvx").string() + " at greet</p>"),
            std::string::npos)
      << page;
}

TEST_F(BrowserPages, DebugFileRendersThroughErrlib) {
  server.writeFile("fail.kvx", "<let gl.list = emptytuple><let gl.note = \"</pre><b>x\"><? nothing>");
  std::string first = roundTrip(server.port, "GET /fail.kvx HTTP/1.0\r\n\r\n");
  std::string failed = bodyOf(roundTrip(server.port, "GET " + headerOf(first, "Location") + " HTTP/1.0\r\n\r\n"));
  std::smatch url;
  ASSERT_TRUE(std::regex_search(failed, url, std::regex("href=\"(/korvex2.0/debug/korvexerr[0-9.]+kvx)\"")))
      << failed;
  std::string page = dom(url[1].str());
  EXPECT_NE(page.find("<div class=\"kvxhead\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<details class=\"kvxitem\" id=\"globvars\" open=\"\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<h2> Call Hierarchy </h2>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;/pre&gt;&lt;b&gt;x"), std::string::npos) << page;
}

} // namespace
