// zumbreld with the writes of its requests failing (a preloaded library makes
// every write to a file fail while a switch file exists): each request gets
// a clear answer, the previous compiled page, a stored file and the session
// files stay as they were, no partial file is left, what the error log cannot
// take goes to the server's output, and once writes work again so does the
// next request.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "child_process.h"
#include "control_support.h"

namespace fs = std::filesystem;

namespace {

std::string post(unsigned short port, const std::string &path, const std::string &body) {
  return httpExchange(port, "POST " + path + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string put(unsigned short port, const std::string &path, const std::string &body) {
  return httpExchange(port,
                      "PUT " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string statusLine(const std::string &response) { return response.substr(0, response.find("\r\n")); }

std::string location(const std::string &response) {
  std::smatch match;
  return std::regex_search(response, match, std::regex("\r\nLocation: ([^\r]*)\r\n")) ? match[1].str() : "";
}

// A new text for the page, modified later than its compiled page was
// written (the times have a resolution of a second).
void changePage(const fs::path &page, const std::string &text) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  writeFile(page, text);
}

// Where the server reports a request's trouble: its answer, the error log,
// and its own output for what the log could not take.
std::string reported(ChildProcess &child, const fs::path &log, const std::string &response) {
  child.collect(200);
  return responseBody(response) + "\n" + (fs::exists(log) ? readFile(log) : "") + "\n" + child.errorText();
}

// The names in a directory that start with `prefix` or end in ".part".
std::vector<std::string> leftovers(const fs::path &dir, const std::string &prefix) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) || name.ends_with(".part")) names.push_back(name);
  }
  return names;
}

// A page run: the first request compiles it and redirects to the run.
std::string runPage(unsigned short port, const std::string &path) {
  std::string response = httpGet(port, path);
  return statusLine(response) == "HTTP/1.0 302 Found" ? httpGet(port, location(response)) : response;
}

TEST(WriteFaults, FailingWritesGetClearAnswersAndLeaveNothingHalfWritten) {
  TempDirectory home;
  fs::path htdocs = home.path / "htdocs", page = htdocs / "page.kvx", icode = htdocs / "page.kvc";
  fs::path sessions = home.path / "sessions", debug = home.path / "debug", faultSwitch = home.path / "fault",
           log = home.path / "error.log", stored = htdocs / "stored.txt";
  fs::create_directories(sessions);
  fs::create_directories(debug);
  writeFile(home.path / "korvex.ini", "sessiondir=" + sessions.string() + "\nerrorlog=" + log.string() +
                                          "\ndebugip=localhost\ndebugdir=" + debug.string() + "\n");
  writeFile(page, "<p>first</p>");
  writeFile(htdocs / "fail.kvx", "<? nothing>");
  writeFile(htdocs / "session.kvx", "<let se.v = 1><? _sessioniCreate(\"s\", \"k\")>");
  writeFile(stored, "old");
  ChildProcess child((binDirectory() / "zumbreld").string(), {"--headless", "--home", home.path.string(), "--port", "0"},
                     {{"LD_PRELOAD", KORVEX_FAILING_WRITES},
                      {"KORVEX_FAULT_SWITCH", faultSwitch.string()},
                      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
  std::optional<std::string> line = child.readLine();
  unsigned short port = listeningPort(line);
  ASSERT_NE(port, 0) << line.value_or("") << child.errorText();
  ASSERT_EQ(responseBody(runPage(port, "/page.kvx")), "<p>first</p>");
  // Compiled while writes work, and the session file is made once.
  ASSERT_NE(responseBody(runPage(port, "/fail.kvx")).find("Undefined variable: nothing"), std::string::npos);
  ASSERT_EQ(responseBody(runPage(port, "/session.kvx")), "true");
  std::string session = readFile(sessions / "s");
  for (const std::string &name : leftovers(debug, "korvexerr")) fs::remove(debug / name);

  for (const char *fault : {"ENOSPC", "EIO"}) {
    SCOPED_TRACE(fault);
    std::string before = readFile(icode);
    writeFile(faultSwitch, fault);
    changePage(page, std::string("<p>after ") + fault + "</p>");

    // The compiled page cannot be written: an error page (the visitor's
    // kind; the reason goes to the error log), not a redirect that would
    // only lead to the same failure.
    fs::remove(log);
    std::string failed = httpGet(port, "/page.kvx");
    EXPECT_NE(responseBody(failed).find("korvex Message"), std::string::npos) << failed;
    EXPECT_NE(reported(child, log, failed).find("Error writing icode file"), std::string::npos)
        << reported(child, log, failed);
    // The form input of a POST cannot be saved for the compile's redirect:
    // the request ends without a page (a request abort) and without a
    // redirect to input that was not saved.
    std::string posted = post(port, "/page.kvx", "a=1");
    EXPECT_EQ(posted.find("302"), std::string::npos) << posted;
    EXPECT_NE(reported(child, log, posted).find("ff file cannot be written"), std::string::npos)
        << reported(child, log, posted);
    EXPECT_EQ(readFile(icode), before);
    EXPECT_FALSE(fs::exists(icode.string() + ".part"));

    // A run-time error: the visitor gets the error page; its debug file
    // cannot be written, and none is left half-written.
    std::string error = httpGet(port, "/fail.kvx");
    EXPECT_NE(responseBody(error).find("Undefined variable: nothing"), std::string::npos) << error;
    EXPECT_NE(reported(child, log, error).find("korvex could not write debug file"), std::string::npos)
        << reported(child, log, error);
    EXPECT_EQ(leftovers(debug, "korvexerr"), std::vector<std::string>{});

    // The session file cannot be written back: the page says so, and no
    // half of it is left for a later read.
    std::string sessionPage = httpGet(port, "/session.kvx");
    EXPECT_NE(responseBody(sessionPage).find("session file cannot be written; session file has been deleted"),
              std::string::npos)
        << sessionPage;
    EXPECT_EQ(leftovers(sessions, "ff_"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(sessions / "s"));

    // A stored file keeps its old text when its new one cannot be written.
    EXPECT_EQ(statusLine(put(port, "/stored.txt", "new text")), "HTTP/1.0 500 Cannot write file");
    EXPECT_EQ(readFile(stored), "old");
    EXPECT_EQ(leftovers(htdocs, "stored.txt."), std::vector<std::string>{});

    fs::remove(faultSwitch);
    EXPECT_EQ(responseBody(runPage(port, "/page.kvx")), std::string("<p>after ") + fault + "</p>");
    EXPECT_NE(responseBody(runPage(port, "/fail.kvx")).find("Undefined variable: nothing"), std::string::npos);
    std::vector<std::string> written = leftovers(debug, "korvexerr");
    EXPECT_EQ(written.size(), 1u);
    for (const std::string &name : written) fs::remove(debug / name);
    EXPECT_EQ(responseBody(runPage(port, "/session.kvx")), "true");
    EXPECT_EQ(readFile(sessions / "s"), session);
    EXPECT_EQ(statusLine(put(port, "/stored.txt", "new text")), "HTTP/1.0 204 OK");
    EXPECT_EQ(readFile(stored), "new text");
    writeFile(stored, "old");
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.errorText();
}

} // namespace
