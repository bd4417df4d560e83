// A session file that stays locked for the whole wait: the page that gave
// up waiting is answered 503 with the transient page, and the reason goes
// to the error log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/test_server.h"

namespace fs = std::filesystem;

TEST(LockedSession, ARequestThatGivesUpWaitingIsAnswered503WithTheTransientPage) {
  TestServer server;
  fs::path sessions = server.root / "sessions", log = server.root / "error.log";
  fs::create_directories(sessions);
  server.writeGlobalIni("errorlog=" + log.string() + "\nsessiondir=" + sessions.string() + "\n");
  ASSERT_TRUE(server.start());
  server.writeFile("create.kvx", "<let se.n = 1><? _sessioniCreate(\"s\", \"k\")>");
  server.writeFile("open.kvx", "before <? _sessioniOpen(\"s\", \"k\")> after");
  auto get = [&](const std::string &url) { return roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n\r\n"); };
  get("/create.kvx");
  ASSERT_EQ(bodyOf(get("/create.kvx?&")), "true");
  get("/open.kvx");

  // Another process's request holds the session's header lock.
  int holder = open((sessions / "s").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_len = 52;
  ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);
  std::string answer = get("/open.kvx?&");
  close(holder);

  EXPECT_TRUE(answer.starts_with("HTTP/1.0 503 Service Temporarily Unavailable\r\n")) << answer;
  EXPECT_NE(bodyOf(answer).find("<h2> Sorry, a transient error occurred while processing this page. </h2>"),
            std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("before"), std::string::npos) << answer;
  std::ifstream in(log);
  std::stringstream logged;
  logged << in.rdbuf();
  EXPECT_NE(logged.str().find("korvex request exited: lock: Locking violation."), std::string::npos) << logged.str();
  EXPECT_EQ(bodyOf(get("/open.kvx?&")), "before true after") << "the session opens once it is free";
}
