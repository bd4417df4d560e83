// Requests that end early, many times over: the server keeps serving, and
// every descriptor a failed request opened is closed again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/abort.h"
#include "core/context.h"
#include "server/test_server.h"
#include "session/session_store.h"
#include "support/request_fixture.h"

namespace fs = std::filesystem;

namespace {

int openDescriptors() {
  int n = 0;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The server closes a connection just after its last byte went out: a
// count taken right then may still see it. The lowest of a few counts.
int settledDescriptors() {
  int least = openDescriptors();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    least = std::min(least, openDescriptors());
  }
  return least;
}

std::string request(const std::string &url) { return "GET " + url + " HTTP/1.0\r\n\r\n"; }

// Sends the request and resets the connection at once, as a browser's stop
// button does: the server's writes fail.
void sendAndReset(unsigned short port, const std::string &url) {
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  std::string text = request(url);
  send(s, text.data(), text.size(), MSG_NOSIGNAL);
  linger reset{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(s);
}

std::string contentOf(const fs::path &file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RequestEnd, FailingRequestsLeaveNothingOpen) {
  TestServer server;
  fs::path log = server.root / "error.log";
  fs::path debugdir = server.root / "debug", shelltemp = server.root / "tmp";
  fs::create_directories(debugdir);
  fs::create_directories(shelltemp);
  server.writeGlobalIni("errorlog=" + log.string() + "\ndebugip=10.9.9.9\n");
  server.writeFile("dev/korvex.ini", "debugip=localhost\ndebugdir=" + debugdir.string() + "\n");
  server.writeFile("window/korvex.ini", "debugip=localhost\ndebugwindow=on\ndebugdir=" + debugdir.string() +
                                            "\nshelltemp=" + shelltemp.string() + "\n");
  server.writeFile("nowindow/korvex.ini",
                   "debugip=localhost\ndebugwindow=on\nshelltemp=" + (server.root / "missing").string() + "\n");
  const std::string big = "<let i = 0><while i < 400><? \"" + std::string(100, 'x') + "\"><let i = i + 1></while>";
  for (const char *dir : {"plain/", "dev/", "window/"}) {
    server.writeFile(std::string(dir) + "runtime.kvx", "before <? nothing> after");
    server.writeFile(std::string(dir) + "big.kvx", big);
    server.writeFile(std::string(dir) + "handled.kvx", "<def _stdOnError e>handled<return true></def><? nothing>");
    server.writeFile(std::string(dir) + "unhandled.kvx", "<def _stdOnError e>handled<return false></def><? nothing>");
    server.writeFile(std::string(dir) + "failing.kvx", "<def _stdOnError e><? alsoNothing></def><? nothing>");
  }
  server.writeFile("plain/syntax.kvx", "<if a>never closed");
  server.writeFile("nowindow/page.kvx", "page");
  ASSERT_TRUE(server.start());

  struct Kind {
    std::string url;
    bool reset; // the client resets the connection
  };
  std::vector<Kind> kinds = {{"/plain/syntax.kvx", false}, {"/plain/missing.kvx", false},
                             {"/nowindow/page.kvx", false}, {"/window/big.kvx", true}};
  for (const char *dir : {"/plain/", "/dev/", "/window/"})
    for (const char *page : {"runtime.kvx", "handled.kvx", "unhandled.kvx", "failing.kvx"})
      kinds.push_back({std::string(dir) + page, false});
  kinds.push_back({"/plain/big.kvx", true});
  kinds.push_back({"/dev/runtime.kvx", true});

  // Every page compiled, and one round to fill what the server keeps for
  // good (caches, the pending list's first record).
  for (const Kind &k : kinds) roundTrip(server.port, request(k.url));
  for (const Kind &k : kinds) roundTrip(server.port, request(k.url));

  int before = settledDescriptors();
  for (int round = 0; round < 15; ++round) {
    for (const Kind &k : kinds) {
      if (k.reset) sendAndReset(server.port, k.url);
      else roundTrip(server.port, request(k.url));
    }
  }
  // The server handles one request at a time: once this is answered, every
  // earlier one has ended.
  server.writeFile("plain/good.kvx", "fine");
  roundTrip(server.port, request("/plain/good.kvx"));
  EXPECT_EQ(bodyOf(roundTrip(server.port, request("/plain/good.kvx?&"))), "fine");
  EXPECT_EQ(settledDescriptors(), before);

  std::string logged = contentOf(log);
  EXPECT_NE(logged.find("korvex request exited: Broken Pipe (probably STOP Button pressed)"), std::string::npos);
  EXPECT_NE(logged.find("korvex request exited: Cannot open file: "), std::string::npos);
  EXPECT_NE(logged.find("korvex request exited: Syntax errors"), std::string::npos);
  for (const auto &entry : fs::directory_iterator(shelltemp))
    EXPECT_NE(entry.path().filename().string().rfind("korvexdbgwinout", 0), 0u) << entry.path();
}

// A session file that another request holds locked ends the request; the
// context goes and with it the file.
TEST(RequestEnd, LockFailuresCloseTheSessionFile) {
  fs::path file = fs::temp_directory_path() / ("korvex-locked-" + std::to_string(getpid()));
  std::ofstream(file) << std::string(100, 's');
  int holder = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_len = 52;
  ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);

  auto attempt = [&] {
    RequestFixture r;
    r.context().session->lockRetryMilliseconds = 1;
    EXPECT_THROW(openSessionFile(r.context(), file.c_str()), RequestAborted);
    EXPECT_NE(r.errorLog().find("korvex request exited: lock: Locking violation."), std::string::npos)
        << r.errorLog();
  };
  attempt();
  int before = openDescriptors();
  for (int i = 0; i < 20; ++i) attempt();
  EXPECT_EQ(openDescriptors(), before);
  close(holder);
  fs::remove(file);
}

} // namespace
