// Pages end to end: a real listener, real sockets, pages compiled on the
// first request and run from their icode on the next.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

// Requests pages from a running server and follows them through their life: the first request
// compiles a page to a .kvc file beside it and answers 302, the next one runs that icode. run
// takes both steps for a page not yet compiled; tests that look at the redirect itself call get.
// SetUp writes the global korvex.ini before the start, yet several tests rewrite it afterwards,
// which works because requests pick up the changed configuration. Several failures are checked
// twice, in the reply the client sees and in the error log.
class Pages : public ::testing::Test {
protected:
  TestServer server;
  // Initialised from server.root, so it must stay declared after server.
  fs::path log = server.root / "error.log";

  void SetUp() override {
    server.writeGlobalIni("errorlog=" + log.string() + "\n");
    ASSERT_TRUE(server.start());
  }
  std::string get(const std::string &url, const std::string &headers = "") {
    return roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n");
  }
  // A page's output after the compile redirect.
  std::string run(const std::string &url) {
    // The page must have no fresh icode and no library waiting to be compiled, or the one redirect
    // expected here would be missing or would not be the last.
    std::string first = get(url);
    EXPECT_NE(first.find("302"), std::string::npos) << first;
    std::string location = headerOf(first, "Location");
    return get(location);
  }
  // Opens the file anew on each call to see what the server has added since; a log that does not
  // exist yet gives an empty string.
  std::string errorLog() const {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string status(const std::string &response) { return response.substr(0, response.find("\r\n")); }
};

TEST_F(Pages, FirstRequestCompilesAndRedirectsTheNextRuns) {
  server.writeFile("hello.kvx", "<def g who>Hello, <? who>!</def><g \"world\">");
  std::string first = get("/hello.kvx");
  EXPECT_EQ(status(first), "HTTP/1.0 302 Found") << first;
  EXPECT_EQ(headerOf(first, "Location"), "/hello.kvx?&");
  EXPECT_TRUE(fs::exists(server.docroot / "hello.kvc"));

  std::string second = get("/hello.kvx?&");
  EXPECT_EQ(status(second), "HTTP/1.0 200 OK") << second;
  EXPECT_EQ(bodyOf(second), "Hello, world!");
  EXPECT_EQ(headerOf(second, "pragma"), "no-cache");
  // Fresh icode runs whatever the URL.
  EXPECT_EQ(bodyOf(get("/hello.kvx")), "Hello, world!");
}

TEST_F(Pages, RedirectTargetAlwaysDiffersFromTheUrl) {
  server.writeFile("q.kvx", "<? ff.a>");
  // A trailing & is added when absent and removed when present, so ?a=1 and ?a=1& lead to each
  // other, and a URL without a query gets ?& appended.
  EXPECT_EQ(headerOf(get("/q.kvx?a=1"), "Location"), "/q.kvx?a=1&");
  // Without its icode the page is compiled again, which brings the next redirect.
  fs::remove(server.docroot / "q.kvc");
  EXPECT_EQ(headerOf(get("/q.kvx?a=1&"), "Location"), "/q.kvx?a=1");
  fs::remove(server.docroot / "q.kvc");
  EXPECT_EQ(headerOf(get("/q.kvx?&"), "Location"), "/q.kvx?");
}

// A POST to a stale page is saved across the compile redirect and replayed
// to the follow-up request once, for the client that posted it and the page
// it was posted to.
class SavedForms : public Pages {
protected:
  fs::path sessions = server.root / "sessions";

  void SetUp() override {
    Pages::SetUp();
    fs::create_directories(sessions);
    server.writeGlobalIni("errorlog=" + log.string() + "\nsessiondir=" + sessions.string() + "\n");
    server.writeFile("post.kvx", "<? default(ff.name, \"-\")>/<? default(ff.x, \"-\")>");
    server.writeFile("other.kvx", "<? default(ff.name, \"-\")>/<? default(ff.x, \"-\")>");
    get("/other.kvx");
  }
  // The POST that compiles post.kvx; its redirect's location.
  std::string post(const char *client = "127.0.0.1") {
    fs::remove(server.docroot / "post.kvc");
    std::string body = "name=Ann+Lee&x=%21";
    std::string first = roundTripFrom(client, server.port,
                                      "POST /post.kvx HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded"
                                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(status(first), "HTTP/1.0 302 Found") << first;
    return headerOf(first, "Location");
  }
  std::string body(const std::string &url, const char *client = "127.0.0.1") {
    return bodyOf(roundTripFrom(client, server.port, "GET " + url + " HTTP/1.0\r\n\r\n"));
  }
  std::vector<fs::path> savedFiles() const {
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(sessions)) found.push_back(entry.path());
    return found;
  }
  int notFoundLines() const {
    std::string text = errorLog(), line = "ff file not found";
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
};

TEST_F(SavedForms, PostFieldsSurviveTheCompileRedirectOnce) {
  std::string location = post();
  ASSERT_EQ(location.rfind("/post.kvx?$korvexidx=ff_", 0), 0u) << location;
  std::vector<fs::path> saved = savedFiles();
  ASSERT_EQ(saved.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(saved[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What the directory shows is not the name that replays it.
  EXPECT_EQ(location.find(saved[0].filename().string()), std::string::npos) << location;

  EXPECT_EQ(body(location), "Ann Lee/!");
  EXPECT_EQ(savedFiles(), std::vector<fs::path>{});
  // A reload runs the page without the input, and the log says so.
  EXPECT_EQ(body(location), "-/-");
  EXPECT_EQ(notFoundLines(), 1) << errorLog();

  // Only names this server gives out are read.
  std::string forged = get("/post.kvx?$korvexidx=../korvex.ini");
  EXPECT_EQ(bodyOf(forged), "");
  EXPECT_NE(errorLog().find("ff file cannot be read"), std::string::npos) << errorLog();
}

// A JSON body posted to a stale page comes back decoded after the compile
// redirect; one that is not JSON is the page's run-time error.
TEST_F(SavedForms, JsonBodies) {
  server.writeGlobalIni("errorlog=" + log.string() + "\nsessiondir=" + sessions.string() + "\ndebugip=localhost\n");
  server.writeFile("api.kvx", "<? ff._json.note.text>|<? ff._json.note.id + 1>|<? json_encode(ff._json) html>");
  auto postJson = [&](const std::string &body) {
    return roundTrip(server.port, "POST /api.kvx HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  std::string json = R"({"note":{"id":41,"text":"Grüße 日本 😀","done":false,"tags":[1.5,null]}})";
  std::string first = postJson(json);
  EXPECT_EQ(status(first), "HTTP/1.0 302 Found") << first;
  EXPECT_EQ(body(headerOf(first, "Location")), "Grüße 日本 😀|42|" + json);
  EXPECT_EQ(bodyOf(postJson(json)), "Grüße 日本 😀|42|" + json);

  std::string refused = bodyOf(postJson("{\"note\":\n {\"id\": 41,}}"));
  EXPECT_NE(refused.find("JSON request body: line 2, column 12: unexpected '}'; expected string literal"),
            std::string::npos)
      << refused;
}

TEST_F(SavedForms, AnotherClientOrPageGetsNothingAndThePosterStillGetsItsInput) {
  std::string location = post();
  std::string name = location.substr(location.find("$korvexidx="));
  EXPECT_EQ(body(location, "127.0.0.2"), "-/-");
  EXPECT_EQ(body("/other.kvx?" + name), "-/-");
  EXPECT_EQ(notFoundLines(), 2) << errorLog();
  EXPECT_EQ(body(location), "Ann Lee/!");
}

TEST_F(SavedForms, InputNobodyCameForIsRemovedAfterFiveMinutes) {
  // Left by a client that never followed its redirect, and one of a name
  // of before.
  std::string location = post();
  ASSERT_EQ(savedFiles().size(), 1u);
  fs::path unfollowed = savedFiles()[0], older = sessions / "ff_123456789012";
  std::ofstream(older) << "form input";
  fs::path session = sessions / "ff_session.kvs";
  std::ofstream(session) << "a page's session";
  time_t past = time(nullptr) - 6 * 60;
  struct utimbuf times = {past, past};
  for (const fs::path &file : {unfollowed, older, session}) ASSERT_EQ(utime(file.c_str(), &times), 0);

  std::string next = post();
  std::vector<fs::path> left = savedFiles();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_FALSE(fs::exists(unfollowed));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(session)) << "a page's own session file is not saved input";
  EXPECT_EQ(body(location), "-/-");
  EXPECT_EQ(body(next), "Ann Lee/!");
}

TEST_F(Pages, TouchingAnIncludedFileRecompiles) {
  server.writeFile("korvex.ini", "include=.\n");
  server.writeFile("part.kvx", "one");
  server.writeFile("main.kvx", "[<include part.kvx>]");
  EXPECT_EQ(bodyOf(run("/main.kvx")), "[one]");
  server.writeFile("part.kvx", "two");
  // The compile and the rewrite may fall within the same second, so the new time is set ten
  // seconds ahead to be clearly later than the icode.
  time_t later = time(nullptr) + 10;
  struct utimbuf times = {later, later};
  ASSERT_EQ(utime((server.docroot / "part.kvx").c_str(), &times), 0);
  // run expects a 302 here, which is itself the proof of the recompile.
  EXPECT_EQ(bodyOf(run("/main.kvx")), "[two]");
}

// The icode records its sources' times in whole seconds: within that second
// only the icode file's own time tells whether the source came after it.
TEST_F(Pages, AnEditInTheSecondOfTheCompileOrAnOlderCopyIsCompiledAgain) {
  auto setTime = [&](const std::string &relative, time_t seconds, long nanoseconds) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, (server.docroot / relative).c_str(), times, 0), 0);
  };
  time_t second = time(nullptr) - 100;
  server.writeFile("edit.kvx", "first");
  setTime("edit.kvx", second, 200'000'000);
  EXPECT_EQ(bodyOf(run("/edit.kvx")), "first");
  setTime("edit.kvc", second, 500'000'000); // compiled in the same second
  EXPECT_EQ(bodyOf(get("/edit.kvx")), "first");

  server.writeFile("edit.kvx", "second");
  setTime("edit.kvx", second, 800'000'000);
  EXPECT_EQ(bodyOf(run("/edit.kvx")), "second");

  server.writeFile("edit.kvx", "third");
  setTime("edit.kvx", second - 3600, 0);
  EXPECT_EQ(bodyOf(run("/edit.kvx")), "third");

  // Dated ahead of the clock, it is newer than its icode, yet compiled once.
  server.writeFile("edit.kvx", "fourth");
  setTime("edit.kvx", second + 3600, 0);
  EXPECT_EQ(bodyOf(run("/edit.kvx")), "fourth");
  EXPECT_EQ(status(get("/edit.kvx")), "HTTP/1.0 200 OK");
}

TEST_F(Pages, PredefinedVariables) {
  server.writeFile("vars.kvx", "<? SrvDate>|<? SrvTime>|<? SrvServer>|<? SrvOs>|<? Srv_Server_Port>|<? SrvLocalUrl>");
  std::string body = bodyOf(run("/vars.kvx"));
  char today[16];
  time_t now = time(nullptr);
  std::strftime(today, sizeof today, "%Y%m%d", localtime(&now));
  // Eight digits and the separator; the time after them is left unchecked because it changes.
  EXPECT_EQ(body.substr(0, 9), std::string(today) + "|") << body;
  EXPECT_NE(body.find("|korvex|LINUX|" + std::to_string(server.port) + "|/vars.kvx"), std::string::npos) << body;
}

TEST_F(Pages, MissingPageIs404AndLogged) {
  std::string response = get("/nothing.kvx");
  EXPECT_EQ(status(response), "HTTP/1.0 404 Not Found") << response;
  EXPECT_NE(errorLog().find("korvex file cannot be opened: " + (server.docroot / "nothing.kvx").string()),
            std::string::npos)
      << errorLog();
}

TEST_F(Pages, SyntaxErrorsShowTheOfflinePageToEverybodyElse) {
  server.writeFile("broken.kvx", "<if a>never closed");
  std::string response = get("/broken.kvx");
  EXPECT_EQ(status(response), "HTTP/1.0 503 Service Temporarily Unavailable") << response;
  EXPECT_NE(response.find("<h2> Sorry, this page is temporarly offline. </h2>\n"), std::string::npos) << response;
  EXPECT_NE(response.find("</table> </table> </table>\n<HTML> <head> <title> korvex Message  </title>"),
            std::string::npos);
  EXPECT_EQ(response.find("syntax error"), std::string::npos);
  // The log says where the first message points.
  EXPECT_NE(errorLog().find("korvex request exited: Syntax errors, the first in " +
                            (server.docroot / "broken.kvx").string() + " 1/"),
            std::string::npos)
      << errorLog();
}

TEST_F(Pages, SyntaxErrorsAreShownToDevelopers) {
  server.writeFile("korvex.ini", "debugip=127.0.0.1\n");
  server.writeFile("broken.kvx", "<if a>never closed");
  std::string response = get("/broken.kvx");
  EXPECT_NE(response.find("<pre>"), std::string::npos) << response;
  EXPECT_EQ(response.find("temporarly offline"), std::string::npos);
}

TEST_F(Pages, RunTimeErrorsGiveTheTransientPageToEverybodyElse) {
  server.writeGlobalIni("errorlog=" + log.string() + "\nadmin=web@example.org\n");
  server.writeFile("fail.kvx", "before <? nothing> after");
  // The inner request only compiles; the error arises when the redirect target runs the page.
  std::string response = get(headerOf(get("/fail.kvx"), "Location"));
  std::string body = bodyOf(response);
  // Output produced before the failing expression is kept and stands in front of the error text.
  EXPECT_EQ(body.substr(0, 7), "before ") << body;
  EXPECT_NE(body.find("<h2> Sorry, a transient error occurred while processing this page. If the problem persists, "
                      "please report it to <a href=\"mailto:web@example.org\"> web@example.org </a>.\n </h2>\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("after"), std::string::npos);
  EXPECT_EQ(body.find("Undefined variable"), std::string::npos);
  EXPECT_NE(errorLog().find("korvex request exited: Fatal error in " + (server.docroot / "fail.kvx").string() +
                            " 1/9 Undefined variable : nothing"),
            std::string::npos)
      << errorLog();
}

TEST_F(Pages, RunTimeErrorsGiveDevelopersTheDetailsAndADebugFile) {
  fs::path debugdir = server.root / "debug";
  fs::create_directories(debugdir);
  server.writeGlobalIni("errorlog=" + log.string() + "\ndebugip=localhost\ndebugdir=" + debugdir.string() + "\n");
  server.writeFile("fail.kvx", "<? nothing>");
  std::string body = bodyOf(get(headerOf(get("/fail.kvx"), "Location")));
  EXPECT_NE(body.find("at Line:1 Col:2 : Undefined variable: nothing"), std::string::npos) << body;
  EXPECT_NE(body.find("<a href=\"/fail.kvx?$debug=pp&$file="), std::string::npos) << body;
  EXPECT_NE(body.find("&$line=1&$column=2#here\" target=\"korvexsource\">Show Source</a>"), std::string::npos) << body;
  EXPECT_NE(body.find("target=korvexdebug>Show Details</a>"), std::string::npos) << body;
  int debugFiles = 0;
  for (const auto &entry : fs::directory_iterator(debugdir))
    if (entry.path().filename().string().rfind("korvexerr", 0) == 0) ++debugFiles;
  // currenterror.kvx has another prefix and is not counted, so exactly one korvexerr file may
  // exist.
  EXPECT_EQ(debugFiles, 1);
  EXPECT_TRUE(fs::exists(debugdir / "currenterror.kvx"));
}

TEST_F(Pages, ConfigurationDecidesAccess) {
  // A null statusLine leaves the status unchecked. text is searched for in the whole reply, since
  // one row expects it in a header.
  struct Case {
    const char *localIni;
    const char *statusLine;
    const char *text;
  } cases[] = {
      {"access=false\n", "HTTP/1.0 403 Forbidden", "The korvex configuration does not allow access to this URL."},
      {"includeall=off\ninclude=..\\lib\n", "HTTP/1.0 503 Service Temporarily Unavailable",
       ".. not allowed in include path of a local `korvex.ini'"},
      {"include=..\\lib\n", "HTTP/1.0 302 Found", "Location: /conf/p.kvx?&"}, // includeall is on by default
      {"isolation=strict\n", nullptr, "strict"},
  };
  for (const Case &c : cases) {
    // Rewritten for each row while the server runs, so the local file must be read at request
    // time. Rows two and three differ only in includeall, which decides whether .. is refused.
    server.writeFile("conf/korvex.ini", c.localIni);
    server.writeFile("conf/p.kvx", "page");
    std::string response = get("/conf/p.kvx");
    if (c.statusLine) {
      EXPECT_EQ(status(response), c.statusLine) << c.localIni << response;
    }
    EXPECT_NE(response.find(c.text), std::string::npos) << c.localIni << response;
  }
}

TEST_F(Pages, OverrideFalseRefusesALocalMemlimit) {
  server.writeGlobalIni("errorlog=" + log.string() + "\nmemlimit=1000\noverride=false\n");
  // The local limit is lower than the global one and is still refused: with override=false it is
  // the attempt that counts.
  server.writeFile("korvex.ini", "memlimit=100\n");
  server.writeFile("p.kvx", "page");
  std::string response = get("/p.kvx");
  EXPECT_EQ(status(response), "HTTP/1.0 503 Service Temporarily Unavailable") << response;
  EXPECT_NE(response.find("Invalid override: memlimit"), std::string::npos) << response;
}

TEST_F(Pages, NoConfigurationAnywhereIsAFatalError) {
  fs::remove(server.home / "korvex.ini");
  server.writeFile("p.kvx", "page");
  std::string response = get("/p.kvx");
  // The client is local and debugip falls back to localhost: the detail page.
  EXPECT_NE(response.find("Can't open resource file `korvex.ini'"), std::string::npos) << response;
}

TEST_F(Pages, LibraryIsCompiledFirstThenThePageOnIt) {
  server.writeGlobalIni("errorlog=" + log.string() + "\nlib=" + (server.docroot / "lib.kvx").string() + "\n");
  server.writeFile("lib.kvx", "<def shout x><return x + \"!\"></def>");
  server.writeFile("page.kvx", "<? shout(\"hey\")>");
  // Only the library is compiled by this request, so it takes two redirects before the page runs.
  std::string first = get("/page.kvx");
  EXPECT_EQ(status(first), "HTTP/1.0 302 Found") << first;
  EXPECT_TRUE(fs::exists(server.docroot / "lib.kvc"));
  EXPECT_FALSE(fs::exists(server.docroot / "page.kvc"));
  std::string second = get(headerOf(first, "Location"));
  EXPECT_EQ(status(second), "HTTP/1.0 302 Found") << second;
  EXPECT_TRUE(fs::exists(server.docroot / "page.kvc"));
  EXPECT_EQ(bodyOf(get(headerOf(second, "Location"))), "hey!") << errorLog();

  // A new library makes the page's icode unusable: both are compiled again.
  // (Icode files stamp their creation in seconds: let the second pass.)
  for (time_t start = time(nullptr); time(nullptr) == start;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server.writeFile("lib.kvx", "<def shout x><return x + \"!!\"></def>");
  time_t later = time(nullptr) + 10;
  struct utimbuf times = {later, later};
  ASSERT_EQ(utime((server.docroot / "lib.kvx").c_str(), &times), 0);
  // Removing the library's icode forces its compile; page.kvc stays on disk but belongs to the
  // earlier library, so the second request has to redirect as well.
  fs::remove(server.docroot / "lib.kvc");
  EXPECT_EQ(status(get("/page.kvx")), "HTTP/1.0 302 Found");
  EXPECT_EQ(status(get("/page.kvx?&")), "HTTP/1.0 302 Found");
  EXPECT_EQ(bodyOf(get("/page.kvx")), "hey!!");
}

// The page compiles on the library loaded from its icode: the library's
// defs, environments and classes are tags there, and its classes superclasses.
TEST_F(Pages, LibraryDefinitionsAreTagsOfThePage) {
  server.writeGlobalIni("errorlog=" + log.string() + "\nlib=" + (server.docroot / "lib.kvx").string() + "\n");
  server.writeFile("lib.kvx", "<def shout x><? x>!</def><defenv box>[<defbody>]</defenv>"
                              "<def A v><inherit>(<? v>)</def>");
  server.writeFile("page.kvx", "<shout \"x\"><box>in</box><A 1>"
                               "<defclass B><inherit A></defclass>");
  std::string first = get("/page.kvx");
  EXPECT_EQ(status(first), "HTTP/1.0 302 Found") << first;
  std::string second = get(headerOf(first, "Location"));
  EXPECT_EQ(status(second), "HTTP/1.0 302 Found") << second;
  EXPECT_EQ(bodyOf(get(headerOf(second, "Location"))), "x![in](1)") << errorLog();
}

TEST_F(Pages, MissingLibraryIsAConfigurationError) {
  std::string lib = (server.docroot / "nolib.kvx").string();
  // debugip lets the test client see the full message, which the log must carry too.
  server.writeGlobalIni("errorlog=" + log.string() + "\ndebugip=127.0.0.1\nlib=" + lib + "\n");
  server.writeFile("page.kvx", "page");
  std::string response = get("/page.kvx");
  EXPECT_NE(response.find("korvex lib file cannot be opened: " + lib + "<br>Please check the configuration option `lib'."),
            std::string::npos)
      << response;
  EXPECT_NE(errorLog().find("korvex request exited: korvex lib file cannot be opened: " + lib), std::string::npos)
      << errorLog();
}

TEST_F(Pages, LibOffIsLikeNoLib) {
  server.writeGlobalIni("errorlog=" + log.string() + "\nlib=OFF\n");
  server.writeFile("page.kvx", "plain");
  // A single redirect is enough, as there is no library to compile first; the upper-case value is
  // accepted.
  EXPECT_EQ(bodyOf(run("/page.kvx")), "plain");
}

TEST_F(Pages, ManyFailingRequestsLeaveTheServerServing) {
  server.writeFile("bad.kvx", "<? nothing>");
  get("/bad.kvx");
  // The icode exists after the first request, so each of these reaches the run-time error rather
  // than the compiler.
  for (int i = 0; i < 20; ++i) get("/bad.kvx?&");
  server.writeFile("good.kvx", "fine");
  EXPECT_EQ(bodyOf(run("/good.kvx")), "fine");
}

} // namespace
