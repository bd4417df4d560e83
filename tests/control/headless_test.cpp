// zumbreld run as a real process, the way the run script and users start it.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "child_process.h"
#include "control/ini_file.h"
#include "control/shortcut_files.h"
#include "control_support.h"

namespace fs = std::filesystem;

namespace {

std::string zumbreld() { return (binDirectory() / "zumbreld").string(); }

std::string common(const fs::path &home, const char *key) {
  // The marker keeps an absent key apart from one that is present but empty, as USER is expected
  // to be below.
  return iniValue(loadIniFile(home / "zumbreld.ini"), "common", key).value_or("<missing>");
}

// zumbreld copied into a directory of its own, beside `library` (if any)
// named as the server library.
fs::path programBeside(const fs::path &directory, const std::optional<fs::path> &library) {
  // The program looks for the library in its own directory, as the loader error expected in
  // MissingLibraryNamesTheFileAndTheLoaderError shows, so a copy lets each test choose what it
  // finds there.
  fs::copy_file(zumbreld(), directory / "zumbreld");
  if (library) fs::copy_file(*library, directory / "libkorvexserver.so");
  return directory / "zumbreld";
}

TEST(Headless, ServesUntilSigtermAndCreatesSettingsWithDefaults) {
  TempDirectory home;
  writeFile(home.path / "htdocs/hello.txt", "hello from the docroot");
  ChildProcess child(zumbreld(), {"--headless", "--home", home.path.string(), "--port", "0"});
  std::optional<std::string> line = child.readLine();
  unsigned short port = listeningPort(line);
  ASSERT_NE(port, 0) << line.value_or("(no line)") << child.errorText();

  EXPECT_EQ(responseBody(httpGet(port, "/hello.txt")), "hello from the docroot");
  EXPECT_EQ(readFile(home.path / "home.url"),
            "[InternetShortcut]\nURL=http://localhost:" + std::to_string(port) + "/index.kvx\n");
  for (const ShortcutFile &file : kShortcutFiles)
    EXPECT_EQ(readShortcutUrl(home.path / file.name), shortcutUrl(file, "localhost", port, "/korvex2.0")) << file.name;

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.errorText();
  // The port of this run was a one-off: the file gets the default.
  EXPECT_EQ(common(home.path, "SERVERPORT"), "81");
  EXPECT_EQ(common(home.path, "DOCROOT"), (home.path / "htdocs").string());
  EXPECT_EQ(common(home.path, "KORVEXDOCROOT"), (home.path / "htdocs").string());
  EXPECT_EQ(common(home.path, "KORVEXVIRTUALDIR"), "/korvex2.0");
  EXPECT_EQ(common(home.path, "KORVEXACCESSIP"), "*");
  EXPECT_EQ(common(home.path, "USER"), "");
}

// Each start seeds random() from the system's random source: two starts
// draw other numbers (session keys made with it must not repeat), and
// srandom still repeats its sequence for a page that asks.
TEST(Headless, EachStartDrawsOtherRandomNumbers) {
  TempDirectory home;
  writeFile(home.path / "korvex.ini", "secure=on\n");
  writeFile(home.path / "htdocs/drawn.kvx", "<? random()> <? random()> <? random()>");
  writeFile(home.path / "htdocs/seeded.kvx", "<? srandom(7)><? random()> <? random()>");
  auto drawsOfOneStart = [&](const std::string &page) {
    ChildProcess child(zumbreld(), {"--headless", "--home", home.path.string(), "--port", "0"});
    unsigned short port = listeningPort(child.readLine());
    EXPECT_NE(port, 0) << child.errorText();
    std::string answer = httpGet(port, page);
    if (answer.find(" 302 ") != std::string::npos) answer = httpGet(port, page + "?&");
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.errorText();
    return responseBody(answer);
  };
  std::string first = drawsOfOneStart("/drawn.kvx"), second = drawsOfOneStart("/drawn.kvx");
  EXPECT_NE(first.find(' '), std::string::npos) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(drawsOfOneStart("/seeded.kvx"), drawsOfOneStart("/seeded.kvx"));
}

// Options hold for one run: the server uses port 0, /sys and bob, while the file must still say
// 8123, ../site and carol afterwards.
TEST(Headless, CommandLineOverridesOneRunAndTheFileKeepsItsValues) {
  TempDirectory root;
  // Home lies one level down so that ../site in the file leads to root/site, beside it. Resolved
  // against the test's own working directory, it would miss page.txt.
  fs::path home = root.path / "home";
  writeFile(root.path / "site/page.txt", "relative docroot");
  writeFile(root.path / "system/doc.txt", "system root");
  // ../nowhere is never created, so /sys/doc.txt below can be served only if --sysroot wins over
  // KORVEXDOCROOT.
  writeFile(home / "zumbreld.ini", "; kept as it is\n[common]\nSERVERPORT=8123\nDOCROOT=../site\n"
                                   "KORVEXDOCROOT=../nowhere\nUSER=carol\n\n[extra]\nkey=value\n");
  // Both spellings of an option are used here, --port=0 and a value as the next argument.
  ChildProcess child(zumbreld(), {"--headless", "--home", home.string(), "--port=0", "--sysroot",
                                  (root.path / "system").string(), "--vdir", "/sys", "--user", "bob",
                                  "--access", "127.0.0.1"});
  unsigned short port = listeningPort(child.readLine());
  ASSERT_NE(port, 0) << child.errorText();

  EXPECT_EQ(responseBody(httpGet(port, "/page.txt")), "relative docroot");
  EXPECT_EQ(responseBody(httpGet(port, "/sys/doc.txt")), "system root");
  EXPECT_EQ(readShortcutUrl(home / "doc.url"), "http://localhost:" + std::to_string(port) + "/sys/tutor/index.kvx");

  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 0) << child.errorText();
  // Keys the file lacked are added with the defaults /korvex2.0 and *, not with this run's /sys
  // and 127.0.0.1. They go in ahead of the blank line that closes [common], and the comment and
  // [extra] stay as they were.
  EXPECT_EQ(readFile(home / "zumbreld.ini"),
            "; kept as it is\n[common]\nSERVERPORT=8123\nDOCROOT=../site\nKORVEXDOCROOT=../nowhere\nUSER=carol\n"
            "KORVEXVIRTUALDIR=/korvex2.0\nKORVEXACCESSIP=*\n\n[extra]\nkey=value\n");
}

TEST(Headless, AccessListFromTheCommandLineRefusesOtherClients) {
  TempDirectory home;
  writeFile(home.path / "htdocs/hello.txt", "hello");
  ChildProcess child(zumbreld(), {"--headless", "--home", home.path.string(), "--port", "0", "--access", "10.9.9.9"});
  unsigned short port = listeningPort(child.readLine());
  ASSERT_NE(port, 0) << child.errorText();
  std::string response = httpGet(port, "/hello.txt");
  EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.0 403 Forbidden");
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

TEST(Headless, MaxbodyFromTheFileAndTheCommandLine) {
  TempDirectory home;
  writeFile(home.path / "htdocs/hello.txt", "hello");
  writeFile(home.path / "zumbreld.ini", "[common]\nMAXBODY=1000\n");
  const std::string post = "POST /hello.txt HTTP/1.0\r\nContent-Length: 2000\r\n\r\n";
  for (bool widened : {false, true}) {
    std::vector<std::string> arguments{"--headless", "--home", home.path.string(), "--port", "0"};
    if (widened) arguments.insert(arguments.end(), {"--maxbody", "5000"});
    ChildProcess child(zumbreld(), arguments);
    unsigned short port = listeningPort(child.readLine());
    ASSERT_NE(port, 0) << child.errorText();
    // Over the limit the answer comes without the body being sent.
    std::string response = widened ? httpExchange(port, post + std::string(2000, 'b')) : httpExchange(port, post);
    EXPECT_EQ(response.substr(0, response.find("\r\n")),
              widened ? "HTTP/1.0 200 OK" : "HTTP/1.0 413 Request Entity Too Large");
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
  }
  // The file keeps what was written by hand.
  EXPECT_EQ(common(home.path, "MAXBODY"), "1000");
}

TEST(Headless, WithoutDisplayRunsHeadless) {
  TempDirectory home;
  fs::create_directories(home.path / "htdocs");
  ChildProcess child(zumbreld(), {"--home", home.path.string(), "--port", "0"},
                     {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}});
  EXPECT_NE(listeningPort(child.readLine()), 0) << child.errorText();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

TEST(Headless, LibraryWithoutStopServerEndsTheProgram) {
  TempDirectory directory, home;
  fs::path program = programBeside(directory.path, fs::path(KORVEX_NOSTOP_LIBRARY));
  ChildProcess child(program.string(), {"--headless", "--home", home.path.string(), "--port", "0"});
  // The program ends by itself, without a signal; had it started serving, wait would time out and
  // give -1.
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.errorText(), "dll function StopServer not found. Click OK to exit.\n");
  EXPECT_EQ(child.outputText(), "");
  // The refusal comes before any settings are written, so a failed start leaves no file behind.
  EXPECT_FALSE(fs::exists(home.path / "zumbreld.ini"));
}

// The library is loaded with ODBCINI naming HOME/odbc.ini, unless the
// environment already names another file.
TEST(Headless, HomeOdbcIniIsGivenToTheLibrary) {
  TempDirectory directory, home, bare;
  fs::path program = programBeside(directory.path, fs::path(KORVEX_NOSTOP_LIBRARY));
  // Only this home gets an odbc.ini. The bare one shows that ODBCINI is not pointed at a file that
  // does not exist.
  writeFile(home.path / "odbc.ini", "[korvex]\nDriver=SQLite3\n");
  struct Case {
    fs::path home;
    std::optional<std::string> odbcini;
    std::string shown;
  } cases[] = {
      {home.path, std::nullopt, (home.path / "odbc.ini").string()},
      {home.path, "/etc/other-odbc.ini", "/etc/other-odbc.ini"},
      {bare.path, std::nullopt, "(unset)"},
  };
  for (const Case &c : cases) {
    // An empty `odbcini` removes ODBCINI from the child's environment, so a value set where the
    // tests run cannot leak in. The library prints from a constructor, that is while it is being
    // loaded, before the missing StopServer ends the program. Its line therefore comes first in
    // the error text, and the exit status is still 1.
    ChildProcess child(program.string(), {"--headless", "--home", c.home.string()},
                       {{"ODBCINI", c.odbcini}, {"KORVEX_TEST_SHOW_ODBCINI", "1"}});
    EXPECT_EQ(child.wait(), 1);
    EXPECT_TRUE(child.errorText().starts_with("ODBCINI=" + c.shown + "\n")) << child.errorText();
  }
}

TEST(Headless, MissingLibraryNamesTheFileAndTheLoaderError) {
  TempDirectory directory, home;
  fs::path program = programBeside(directory.path, std::nullopt);
  ChildProcess child(program.string(), {"--headless", "--home", home.path.string()});
  EXPECT_EQ(child.wait(), 1);
  // Only the start and the end are compared, because the system's loader puts its own reason for
  // the failure between them.
  std::string expectedStart = "libkorvexserver.so cannot be loaded.\nError Code = " + directory.path.string() +
                              "/libkorvexserver.so: cannot open shared object file";
  std::string expectedEnd = ".\nCheck that ODBC and TCP/IP is installed.\nClick OK to exit.\n";
  EXPECT_TRUE(child.errorText().starts_with(expectedStart)) << child.errorText();
  EXPECT_TRUE(child.errorText().ends_with(expectedEnd)) << child.errorText();
}

TEST(Headless, PortInUseIsReportedAndEndsWithFailure) {
  TakenPort taken;
  TempDirectory home;
  fs::create_directories(home.path / "htdocs");
  ChildProcess child(zumbreld(), {"--headless", "--home", home.path.string(), "--port", std::to_string(taken.port)});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_NE(child.errorText().find("korvex: Socket in use. Please exit any other web server.\n"), std::string::npos)
      << child.errorText();
  // The port, and how to choose another.
  EXPECT_NE(child.errorText().find("zumbreld: cannot listen on 127.0.0.1 port " + std::to_string(taken.port) +
                                   "; choose another port with --port N"),
            std::string::npos)
      << child.errorText();
  EXPECT_EQ(child.outputText(), "");
}

// A document root that is not there would make every answer a 404: the
// server does not start, and says which directory it looked for.
TEST(Headless, MissingDocumentRootIsRefused) {
  TempDirectory home;
  const std::string site = (home.path / "site").string();
  for (const std::vector<std::string> &choice : {std::vector<std::string>{}, {"--docroot", site}}) {
    std::vector<std::string> arguments{"--headless", "--home", home.path.string(), "--port", "0"};
    arguments.insert(arguments.end(), choice.begin(), choice.end());
    ChildProcess child(zumbreld(), arguments);
    EXPECT_EQ(child.wait(), 1) << child.outputText();
    std::string root = choice.empty() ? (home.path / "htdocs").string() : site;
    EXPECT_NE(child.errorText().find("zumbreld: the document root " + root + " is not a directory"),
              std::string::npos)
        << child.errorText();
    EXPECT_EQ(child.outputText(), "");
  }
}

TEST(Headless, BadArgumentsAreRefusedWithUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "70000"}, {"--port", "12x"}, {"--port"}, {"--home"}, {"--bogus"}, {"stray"},
  };
  for (const auto &arguments : cases) {
    ChildProcess child(zumbreld(), arguments);
    EXPECT_EQ(child.wait(), 2) << arguments[0];
    EXPECT_NE(child.errorText().find("usage: zumbreld"), std::string::npos) << child.errorText();
  }
}

#ifdef KORVEX_GUI
// The window mode, offscreen: same first line, same settings file, and
// SIGTERM closes the window the way Exit does.
TEST(WindowProcess, ServesAndClosesOnSigterm) {
  TempDirectory home;
  writeFile(home.path / "htdocs/hello.txt", "hello from the window");
  // The leak check at exit stops every thread of the window's process; while
  // Qt's threads end it sometimes crashes itself (the in-process window
  // tests check for leaks).
  ChildProcess child(zumbreld(), {"--home", home.path.string(), "--port", "0"},
                     {{"QT_QPA_PLATFORM", "offscreen"}, {"LSAN_OPTIONS", "detect_leaks=0"}});
  unsigned short port = listeningPort(child.readLine());
  ASSERT_NE(port, 0) << child.errorText();
  EXPECT_EQ(responseBody(httpGet(port, "/hello.txt")), "hello from the window");
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.errorText();
  EXPECT_EQ(common(home.path, "SERVERPORT"), "81");
  EXPECT_EQ(common(home.path, "KORVEXACCESSIP"), "*");
}
#endif

} // namespace

namespace {

const std::regex kAccessLine(R"(\[\w{3} \w{3} \d{2} \d{2}:\d{2}:\d{2} \d{4}\] 127\.0\.0\.1:\d+ \[(\d+)\] GET (\S+) \d+\.\d ms)");

TEST(AccessLog, LinesFollowTheListeningLineAndQuietHasNone) {
  TempDirectory home;
  writeFile(home.path / "htdocs/hello.txt", "hello");
  {
    // The inner block ends this child before the quiet one starts on the same home.
    ChildProcess child(zumbreld(), {"--headless", "--home", home.path.string(), "--port", "0"});
    unsigned short port = listeningPort(child.readLine());
    ASSERT_NE(port, 0) << child.errorText();
    // Each call returns only after its response has ended, so the two log lines are expected in
    // this order.
    httpGet(port, "/hello.txt");
    httpGet(port, "/missing.txt");
    std::smatch match;
    std::optional<std::string> line = child.readLine(5000);
    ASSERT_TRUE(line && std::regex_match(*line, match, kAccessLine)) << line.value_or("(no line)");
    EXPECT_EQ(match[1], "200");
    EXPECT_EQ(match[2], "/hello.txt");
    line = child.readLine(5000);
    ASSERT_TRUE(line && std::regex_match(*line, match, kAccessLine)) << line.value_or("(no line)");
    EXPECT_EQ(match[1], "404");
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.errorText();
  }
  ChildProcess quiet(zumbreld(), {"--headless", "--quiet", "--home", home.path.string(), "--port", "0"});
  unsigned short port = listeningPort(quiet.readLine());
  ASSERT_NE(port, 0) << quiet.errorText();
  EXPECT_EQ(responseBody(httpGet(port, "/hello.txt")), "hello");
  quiet.signal(SIGTERM);
  EXPECT_EQ(quiet.wait(), 0) << quiet.errorText();
  // wait has read the output to its end, and outputText still holds the line readLine took, so
  // this compares everything the program printed. Any access line would show up here.
  EXPECT_EQ(quiet.outputText(), "listening on port " + std::to_string(port) + "\n");
}

// Nobody reads standard output: the pipe fills, lines are dropped, and every
// request is still answered at once. Once the output is read again, a note
// says how many lines were lost.
TEST(AccessLog, FullStandardOutputDropsLinesInsteadOfStalling) {
  TempDirectory home;
  writeFile(home.path / "htdocs/hello.txt", "hello");
  ChildProcess child(zumbreld(), {"--headless", "--home", home.path.string(), "--port", "0"});
  unsigned short port = listeningPort(child.readLine());
  ASSERT_NE(port, 0) << child.errorText();
  // Long paths make long lines: a pipe's 64 KB hold a few dozen of them.
  const std::string longPath = "/" + std::string(1900, 'p') + ".txt";
  // Nothing reads the pipe during this loop. Each path has 1 + 1900 + 4 = 1905 characters, so 200
  // requests log over 381000 bytes, far more than the pipe holds. A server that blocked on the
  // write would stop answering and fail the assertion.
  for (int i = 0; i < 200; ++i) ASSERT_NE(httpGet(port, longPath).find(" 404 Not Found"), std::string::npos) << i;

  std::optional<std::string> line;
  int kept = 0;
  // Ends at the note or after two seconds without a line; the assertion after the loop tells the
  // two apart.
  while ((line = child.readLine(2000)) && line->find("lines of the access log dropped") == std::string::npos) {
    ++kept;
    // One more request, made as soon as reading has begun. It is not among the 200, and its own
    // line must come after the note, which the last check looks for.
    if (kept == 1) {
      EXPECT_EQ(responseBody(httpGet(port, "/hello.txt")), "hello");
    }
  }
  ASSERT_TRUE(line) << "no note of the dropped lines after " << kept << " lines";
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*line, match, std::regex(R"(\((\d+) lines of the access log dropped: output was full\))")))
      << *line;
  // Every line is either kept or counted as dropped.
  EXPECT_EQ(kept + std::stoi(match[1]), 200);
  line = child.readLine(2000);
  ASSERT_TRUE(line && std::regex_match(*line, match, kAccessLine)) << line.value_or("(no line)");
  EXPECT_EQ(match[2], "/hello.txt");
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.errorText();
}

} // namespace
