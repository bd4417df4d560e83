// Fatal errors end to end: a real listener and a real client. The page's
// own _stdOnError, the error log, the debug cookie and the debug window.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/tickets.h"
#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

// debugip names some other machine: this client is a visitor unless a case
// says otherwise.
constexpr char kVisitor[] = "debugip=10.9.9.9\n";

// Each test writes a page that fails and looks at what the client receives, what the log says and
// which files appear. DebugWindow builds on the same members with a configuration of its own.
class ErrorPages : public ::testing::Test {
protected:
  // The two paths below are computed from server.root, so the server has to be constructed first.
  TestServer server;
  fs::path log = server.root / "error.log";
  fs::path debugdir = server.root / "debug";

  // The debug directory is created but not configured, so no debug files are written until a test
  // names it through ini().
  void SetUp() override {
    fs::create_directories(debugdir);
    ini("");
    ASSERT_TRUE(server.start());
  }
  // Replaces the whole configuration and always makes the client a visitor. A test that needs
  // another debugip, or no log, writes the file directly.
  void ini(const std::string &more) const {
    server.writeGlobalIni("errorlog=" + log.string() + "\n" + kVisitor + more);
  }
  // Returns the raw response and does not follow redirects; every extra header must end in CRLF.
  std::string get(const std::string &url, const std::string &headers = "") {
    return roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n");
  }
  // The body of a page's run, after the compile redirect.
  std::string run(const std::string &url, const std::string &headers = "") {
    // Expects the redirect, so the page must not have been compiled before. Tests therefore use a
    // new file name per run, or get() once the page is compiled. The headers go with both
    // requests, since cookies matter to the second one.
    std::string first = get(url, headers);
    EXPECT_NE(first.find(" 302 "), std::string::npos) << first;
    return bodyOf(get(headerOf(first, "Location"), headers));
  }
  // The log grows through the whole test, so a search can also match lines of earlier requests.
  std::string errorLog() const {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Matches at the start of the name only; a directory that does not exist counts as empty.
  static std::vector<fs::path> filesIn(const fs::path &dir, const std::string &prefix) {
    std::vector<fs::path> found;
    if (!fs::exists(dir)) return found;
    for (const auto &entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
  }
  static std::string contentOf(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Counts overlapping matches too, as each search starts one character after the last hit.
  static int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// The start of the default error page. Finding it tells that the visitor got that page and not the
// handler's output alone.
constexpr char kTransient[] = "<h2> Sorry, a transient error occurred while processing this page. ";

// The handler's return value decides: true suppresses the default page and keeps the debug file,
// false suppresses both, and any other value or none at all leaves both in place.
TEST_F(ErrorPages, StdOnErrorDecidesAboutTheDefaultPageAndTheDebugFile) {
  struct Case {
    const char *handler; // the body of _stdOnError
    bool defaultPage;
    bool debugFile;
    const char *logged; // the error the log names
  } cases[] = {
      {"handled<return true>", false, true, "Undefined variable : nothing"},
      {"handled<return false>", false, false, "Undefined variable : nothing"},
      {"handled<return 7>", true, true, "Undefined variable : nothing"},
      {"handled", true, true, "Undefined variable : nothing"},
      // A fatal error in the handler gets the default page, once.
      {"handled<? alsoNothing><return true>", true, true, "Undefined variable : alsoNothing"},
  };
  int n = 0;
  for (const Case &c : cases) {
    // A directory per case, so that the files counted below stem from this case alone.
    fs::path dir = debugdir / std::to_string(++n);
    fs::create_directories(dir);
    ini("debugdir=" + dir.string() + "\n");
    // A new name per case keeps run() meeting an uncompiled page.
    std::string page = "p" + std::to_string(n) + ".kvx";
    server.writeFile(page, std::string("<def _stdOnError e>") + c.handler + "</def>before <? nothing> after");
    std::string body = run("/" + page);
    // Output written before the error is kept and the handler's text follows it directly.
    EXPECT_EQ(body.rfind("before handled", 0), 0u) << c.handler << body;
    // Matters most for the handler that fails itself: its own error must not call it a second
    // time.
    EXPECT_EQ(count(body, "handled"), 1) << c.handler << body;
    EXPECT_EQ(body.find("after"), std::string::npos) << c.handler << body;
    EXPECT_EQ(body.find(kTransient) != std::string::npos, c.defaultPage) << c.handler << body;
    EXPECT_EQ(filesIn(dir, "korvexerr").size(), c.debugFile ? 1u : 0u) << c.handler;
    // The fixed name is expected to come and go together with the numbered debug file.
    EXPECT_EQ(fs::exists(dir / "currenterror.kvx"), c.debugFile) << c.handler;
    // The path differs per case, so an entry left by an earlier case cannot satisfy this search.
    EXPECT_NE(errorLog().find("korvex request exited: Fatal error in " + (server.docroot / page).string()),
              std::string::npos)
        << c.handler << errorLog();
    EXPECT_NE(errorLog().find(c.logged), std::string::npos) << c.handler << errorLog();
  }
}

// The error is raised inside a def that the page calls, which shows that the position is the one
// in the def's body while e.tag names the def.
TEST_F(ErrorPages, StdOnErrorIsToldWhatWentWrongAndWhere) {
  ini("debugdir=" + debugdir.string() + "\n");
  server.writeFile("where.kvx", "<def _stdOnError e>[<? e.File>|<? e.Line>|<? e.Column>|<? e.Message>|<? e.DebugFile>|"
                                "<? e.DebugUrl>|<? e.tag>]<return true></def>\n"
                                "<def inner><? nothing></def><inner>");
  std::string body = run("/where.kvx");
  std::vector<fs::path> debugFiles = filesIn(debugdir, "korvexerr");
  // Must stop the test on failure, because the first element is read next.
  ASSERT_EQ(debugFiles.size(), 1u) << body;
  std::string name = debugFiles[0].filename().string();
  EXPECT_EQ(body, "\n[" + (server.docroot / "where.kvx").string() + "|2|13|Undefined variable|" +
                      debugFiles[0].string() + "|/korvex2.0/debug/" + name + "|inner]")
      << body;

  // Without debugdir the debug file and its URL are Null, which prints as
  // nothing.
  ini("");
  server.writeFile("nodir.kvx", "<def _stdOnError e>[<? e.DebugFile>|<? e.DebugUrl>]<return true></def><? nothing>");
  EXPECT_EQ(run("/nodir.kvx"), "[|]");
}

// Without an errorlog setting a site's errors go to a log of its own in
// its home, never to a file other sites share; `errorlog=` keeps none.
TEST_F(ErrorPages, TheErrorLogIsTheSitesOwnUnlessTurnedOff) {
  const fs::path ownLog = server.home / "korvex-error.log";
  for (const char *setting : {"", "errorlog=\n"}) {
    server.writeGlobalIni(std::string(kVisitor) + setting);
    std::string page = *setting ? "quiet.kvx" : "fail.kvx";
    server.writeFile(page, "<? nothing>");
    std::set<fs::path> before;
    for (const auto &entry : fs::recursive_directory_iterator(server.root)) before.insert(entry.path());
    std::string body = run("/" + page);
    EXPECT_NE(body.find(kTransient), std::string::npos) << body;
    // Only the compiled page is new, and the site's own log where it has one.
    std::vector<std::string> made;
    for (const auto &entry : fs::recursive_directory_iterator(server.root))
      if (!before.count(entry.path()) && entry.path().extension() != ".kvc") made.push_back(entry.path());
    EXPECT_EQ(made, *setting ? std::vector<std::string>{} : std::vector<std::string>{ownLog.string()}) << setting;
  }
  EXPECT_NE(contentOf(ownLog).find("Fatal error in " + (server.docroot / "fail.kvx").string() + " 1/2"),
            std::string::npos)
      << contentOf(ownLog);
  EXPECT_EQ(contentOf(ownLog).find("quiet.kvx"), std::string::npos) << contentOf(ownLog);
}

TEST_F(ErrorPages, SignedDebugCookieShowsTheDetails) {
  time_t now = time(nullptr);
  auto stamped = [](time_t at, const std::string &text) {
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%010lld", static_cast<long long>(at));
    return stamp + text;
  };
  auto cookie = [&](const std::string &text, const std::string &secret, time_t at) {
    return signTicket(stamped(at, text), secret, TicketUse::DebugCookie);
  };
  std::string good = cookie("debug=me", "s3cret", now);
  std::string changed = good;
  changed.back() = changed.back() == 'e' ? 'f' : 'e';
  std::string md5Form = digestText(md5Of({"s3cret", stamped(now, "debug=me")})) + ":" + stamped(now, "debug=me");
  constexpr char kSecret[] = "secret=s3cret\n";
  struct Case {
    std::string ini;
    std::string cookie;
    bool details;
  } cases[] = {
      {kSecret, good, true},
      {kSecret, changed, false},
      {kSecret, cookie("debug=me", "other", now), false},
      {kSecret, cookie("user=me", "s3cret", now), false},
      {kSecret, "debug=me", false},
      {"", good, false},
      // A page's ticket of the same text is no debug cookie, nor is the MD5
      // form of before, even where pages still honour it.
      {kSecret, signTicket(stamped(now, "debug=me"), "s3cret", TicketUse::Page), false},
      {std::string(kSecret) + "md5tickets=on\n", md5Form, false},
      // It expires after debugcookiehours (12 unless set); a stamp of 0 or
      // one made to begin later is refused.
      {kSecret, cookie("debug=me", "s3cret", now - 11 * 3600), true},
      {kSecret, cookie("debug=me", "s3cret", now - 13 * 3600), false},
      {std::string(kSecret) + "debugcookiehours=24\n", cookie("debug=me", "s3cret", now - 13 * 3600), true},
      {kSecret, cookie("debug=me", "s3cret", 0), false},
      {kSecret, cookie("debug=me", "s3cret", now + 24 * 3600), false},
  };
  server.writeFile("fail.kvx", "<? nothing>");
  get("/fail.kvx");
  for (const Case &c : cases) {
    ini(c.ini);
    std::string body = bodyOf(get("/fail.kvx?&", "Cookie: other=1; debug=" + c.cookie + "\r\n"));
    EXPECT_EQ(body.find("Show Source") != std::string::npos, c.details) << c.ini << c.cookie << body;
    EXPECT_EQ(body.find(kTransient) != std::string::npos, !c.details) << c.ini << c.cookie << body;
  }
}

// A page that signs what a visitor sends hands out no debug cookie.
TEST_F(ErrorPages, APageTicketIsNoDebugCookie) {
  ini("secure=off\nsecret=s3cret\n");
  server.writeFile("sign.kvx", "<? _ticket_encode(ff.text)>");
  server.writeFile("fail.kvx", "<? nothing>");
  std::string ticket = run("/sign.kvx?text=debug%3Dme");
  ASSERT_NE(ticket.find("debug=me"), std::string::npos) << ticket;
  std::string body = run("/fail.kvx", "Cookie: debug=" + ticket + "\r\n");
  EXPECT_EQ(body.find("Show Source"), std::string::npos) << body;
  EXPECT_NE(body.find(kTransient), std::string::npos) << body;
}

// With debugwindow=on a page's output first goes to a file in shelltemp, and errors go to a
// separate file that the browser opens in a second window.
class DebugWindow : public ErrorPages {
protected:
  fs::path shelltemp = server.root / "shelltemp";

  // The base class starts the server with a visitor's configuration; window() then replaces it
  // while the server runs.
  void SetUp() override {
    ErrorPages::SetUp();
    fs::create_directories(shelltemp);
    window("debugdir=" + debugdir.string() + "\n");
  }
  // Writes the whole configuration for a client that may debug. An empty temp stands for the
  // fixture's shelltemp; a test passes another path to break that directory.
  void window(const std::string &more, const fs::path &temp = {}) const {
    server.writeGlobalIni("errorlog=" + log.string() + "\ndebugip=localhost\ndebugwindow=on\nshelltemp=" +
                          (temp.empty() ? shelltemp : temp).string() + "\n" + more);
  }
};

TEST_F(DebugWindow, PageOutputArrivesWholeAndItsFileGoes) {
  // More than a few copy blocks, and a byte that is no text.
  std::string big(5000, 'x');
  // The zero byte is built as a string of length 1, because a literal would end at it. The page
  // must arrive with this byte and everything behind it.
  server.writeFile("big.kvx", "start " + big + std::string(1, '\0') + " end");
  std::string body = run("/big.kvx");
  EXPECT_EQ(body, "start " + big + std::string(1, '\0') + " end");
  // The output file is temporary and must be gone once the page is sent; without an error there is
  // no error file either.
  EXPECT_TRUE(filesIn(shelltemp, "korvexdbgwinout").empty());
  EXPECT_TRUE(filesIn(debugdir, "korvexdbgwinerr").empty());
}

// The error file goes to debugdir if one is set and to shelltemp otherwise.
TEST_F(DebugWindow, ErrorsGoToTheWindowsFile) {
  struct Case {
    bool withDebugdir;
  } cases[] = {{true}, {false}};
  int n = 0;
  for (const Case &c : cases) {
    window(c.withDebugdir ? "debugdir=" + debugdir.string() + "\n" : "");
    std::string page = "fail" + std::to_string(++n) + ".kvx";
    server.writeFile(page, "before <? nothing> after");
    std::string body = run("/" + page);
    std::smatch id;
    // The page names the window's address, and the id captured from it is needed below to find the
    // error file. The first five characters of the name are "fail1" or "fail2"; the dot is escaped
    // separately.
    ASSERT_TRUE(std::regex_search(body, id, std::regex("window\\.open\\('/" + page.substr(0, 5) +
                                                       "\\.kvx\\?\\$debug=em&\\$id=([0-9]+)'")))
        << body;
    EXPECT_EQ(body.rfind("before <script language=\"JavaScript\">\n", 0), 0u) << body;
    // The client's page opens the window but does not contain the message itself.
    EXPECT_EQ(body.find("Undefined variable"), std::string::npos) << body;
    // Prefix, request id and page name joined, the same name that $debug=em looks up.
    fs::path errorFile = (c.withDebugdir ? debugdir : shelltemp) / ("korvexdbgwinerr" + id[1].str() + page);
    std::string errors = contentOf(errorFile);
    EXPECT_EQ(errors.rfind("<!-- Generated by korvex 2.01b -->\n</table> </table> </table>\n", 0), 0u) << errors;
    EXPECT_NE(errors.find("Undefined variable: nothing"), std::string::npos) << errors;
    // The output file must go even though the page ended early.
    EXPECT_TRUE(filesIn(shelltemp, "korvexdbgwinout").empty());
  }
}

// Both pages are compiled while the directories still work, so the requests below fail on the
// window's files alone.
TEST_F(DebugWindow, UnwritableDirectoriesAreExplained) {
  server.writeFile("ok.kvx", "fine");
  server.writeFile("fail.kvx", "<? nothing>");
  get("/ok.kvx");
  get("/fail.kvx");
  fs::path missing = server.root / "missing";

  // First the directory for the output is missing, so the page cannot run at all and the client
  // gets the explanation in its place.
  window("", missing);
  std::string body = bodyOf(get("/ok.kvx?&"));
  // The rest of the name holds a request id that the test cannot know, so the start and the end of
  // the message are checked separately.
  std::string outputFile = (missing / "korvexdbgwinout").string();
  EXPECT_EQ(body.rfind("Cannot open file '" + outputFile, 0), 0u) << body;
  EXPECT_NE(body.find("ok.kvx'.<br>\nThe directories of the configuration parameters<br>\ndebugdir and shelltemp "
                      "should exist and<br>\nshould have appropriate permissions.<br>\n"),
            std::string::npos)
      << body;
  EXPECT_NE(errorLog().find("korvex request exited: Cannot open file: " + outputFile), std::string::npos)
      << errorLog();
  EXPECT_NE(errorLog().find("ok.kvx: No such file or directory"), std::string::npos) << errorLog();

  // The page runs, but its error file cannot be made: the error still
  // reaches the client, and the log says why the window stayed shut.
  window("debugdir=" + missing.string() + "\n");
  // Here shelltemp works again and debugdir is the missing one, so the failure comes only when the
  // error is to be written.
  body = bodyOf(get("/fail.kvx?&"));
  EXPECT_EQ(body.rfind("Cannot open file '" + (missing / "korvexdbgwinerr").string(), 0), 0u) << body;
  EXPECT_NE(body.find("Undefined variable: nothing"), std::string::npos) << body;
  // No window may be opened for a file that does not exist.
  EXPECT_EQ(body.find("window.open"), std::string::npos) << body;
  EXPECT_NE(errorLog().find("Cannot open file: " + (missing / "korvexdbgwinerr").string()), std::string::npos)
      << errorLog();
  EXPECT_NE(errorLog().find("Fatal error in " + (server.docroot / "fail.kvx").string()), std::string::npos)
      << errorLog();
  EXPECT_TRUE(filesIn(shelltemp, "korvexdbgwinout").empty());
}

// Writes the configuration directly, since window() would make the client a developer.
TEST_F(DebugWindow, OnlyForClientsAllowedToDebug) {
  server.writeGlobalIni("errorlog=" + log.string() + "\n" + kVisitor + "debugwindow=on\nshelltemp=" +
                        shelltemp.string() + "\n");
  server.writeFile("fail.kvx", "before <? nothing>");
  std::string body = run("/fail.kvx");
  EXPECT_EQ(body.find("window.open"), std::string::npos) << body;
  EXPECT_NE(body.find(kTransient), std::string::npos) << body;
  // Stricter than looking for one prefix: for a visitor the directory must stay untouched,
  // although debugwindow is on.
  EXPECT_TRUE(fs::is_empty(shelltemp));
}

// A page that handles its own error needs no window: the handler's text joins the page's output,
// and returning true leaves nothing to write to an error file.
TEST_F(DebugWindow, StdOnErrorWritesToTheClient) {
  server.writeFile("handled.kvx", "<def _stdOnError e>handled<return true></def>before <? nothing>");
  std::string body = run("/handled.kvx");
  EXPECT_EQ(body, "before handled");
  EXPECT_TRUE(filesIn(shelltemp, "korvexdbgwinout").empty());
  EXPECT_TRUE(filesIn(debugdir, "korvexdbgwinerr").empty());
}

} // namespace

// A page that failed is no success: the transient and the detailed page
// answer 500, also after the page's main code has written, and the offline
// page of a page with syntax errors 503; their texts are those of before.
TEST_F(ErrorPages, FailedPagesAnswerWithAnErrorStatus) {
  struct Case {
    const char *name, *ini, *page, *status, *text;
  } cases[] = {
      {"/visitor.kvx", "", "before <? nothing> after", "HTTP/1.0 500 Internal Server Error", kTransient},
      {"/developer.kvx", "debugip=localhost\n", "before <? nothing> after", "HTTP/1.0 500 Internal Server Error",
       "Undefined variable: nothing"},
      {"/broken.kvx", "", "<if a>never closed", "HTTP/1.0 503 Service Temporarily Unavailable",
       "<h2> Sorry, this page is temporarly offline. </h2>\n"},
  };
  for (const Case &c : cases) {
    server.writeGlobalIni("errorlog=" + log.string() + "\n" + (*c.ini ? c.ini : kVisitor));
    server.writeFile(c.name + 1, c.page);
    std::string first = get(c.name), response = first;
    if (first.find(" 302 ") != std::string::npos) response = get(headerOf(first, "Location"));
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status) << c.ini << c.page << "\n" << response;
    EXPECT_NE(response.find(c.text), std::string::npos) << c.ini << c.page << "\n" << response;
  }
}
