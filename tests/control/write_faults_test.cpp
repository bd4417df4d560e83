// zumbreld with the writes of its requests failing (a preloaded library makes
// every write to a file fail while a switch file exists): each request gets
// a clear answer, the previous compiled page stays as it was, no partial
// file is left, and once writes work again so does the next request.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "child_process.h"
#include "control_support.h"

namespace fs = std::filesystem;

namespace {

std::string post(unsigned short port, const std::string &path, const std::string &body) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(s);
    return "";
  }
  std::string request = "POST " + path + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) response.append(buffer, n);
  close(s);
  return response;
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

std::string errorLogAndBody(const fs::path &log, const std::string &response) {
  return readFile(log) + "\n" + responseBody(response);
}

TEST(WriteFaults, FailingWritesGetClearAnswersAndLeaveNothingHalfWritten) {
  TempDirectory home;
  fs::path page = home.path / "htdocs/page.kvx", icode = home.path / "htdocs/page.kvc";
  fs::path sessions = home.path / "sessions", faultSwitch = home.path / "fault", log = home.path / "error.log";
  fs::create_directories(sessions);
  writeFile(home.path / "korvex.ini", "sessiondir=" + sessions.string() + "\nerrorlog=" + log.string() + "\n");
  writeFile(page, "<p>first</p>");
  ChildProcess child((binDirectory() / "zumbreld").string(), {"--headless", "--home", home.path.string(), "--port", "0"},
                     {{"LD_PRELOAD", KORVEX_FAILING_WRITES},
                      {"KORVEX_FAULT_SWITCH", faultSwitch.string()},
                      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
  std::optional<std::string> line = child.readLine();
  ASSERT_TRUE(line && line->starts_with("listening on port ")) << line.value_or("") << child.errorText();
  unsigned short port = static_cast<unsigned short>(std::stoi(line->substr(18)));
  std::string compiled = httpGet(port, "/page.kvx");
  ASSERT_EQ(statusLine(compiled), "HTTP/1.0 302 Found") << compiled;
  ASSERT_EQ(responseBody(httpGet(port, location(compiled))), "<p>first</p>");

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
    EXPECT_NE(errorLogAndBody(log, failed).find("Error writing icode file"), std::string::npos)
        << errorLogAndBody(log, failed);
    // The form input of a POST cannot be saved for the compile's redirect:
    // the request ends without a page (a request abort) and without a
    // redirect to input that was not saved.
    fs::remove(log);
    std::string posted = post(port, "/page.kvx", "a=1");
    EXPECT_EQ(posted.find("302"), std::string::npos) << posted;
    EXPECT_NE(errorLogAndBody(log, posted).find("ff file cannot be written"), std::string::npos)
        << errorLogAndBody(log, posted);

    EXPECT_EQ(readFile(icode), before);
    EXPECT_FALSE(fs::exists(icode.string() + ".part"));
    EXPECT_TRUE(fs::is_empty(sessions));

    fs::remove(faultSwitch);
    std::string recompiled = httpGet(port, "/page.kvx");
    ASSERT_EQ(statusLine(recompiled), "HTTP/1.0 302 Found") << recompiled;
    std::string after = httpGet(port, location(recompiled));
    EXPECT_EQ(responseBody(after), std::string("<p>after ") + fault + "</p>") << after;
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.errorText();
}

} // namespace
