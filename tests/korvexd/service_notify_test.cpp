// korvexd under a service manager of Type=notify: what it tells the socket
// NOTIFY_SOCKET names when it listens, reloads and stops. The socket is the
// test's own, read as systemd reads it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "control/child_process.h"
#include "control/control_support.h"

namespace fs = std::filesystem;

namespace {

// A unix datagram socket bound at `path`; each message read whole.
class NotifySocket {
public:
  explicit NotifySocket(const fs::path &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
  }
  ~NotifySocket() { close(fd_); }
  // The next message; empty when none came within 10 s.
  std::string next() {
    pollfd watched{fd_, POLLIN, 0};
    if (poll(&watched, 1, 10000) != 1) return {};
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

private:
  int fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
};

TEST(KorvexdNotify, TellsTheServiceManagerWhenItListensReloadsAndStops) {
  TempDirectory work;
  fs::create_directories(work.path / "site");
  NotifySocket manager(work.path / "notify");
  ChildProcess korvexd((binDirectory() / "korvexd").string(),
                       {"--home", work.path.string(), "--docroot", (work.path / "site").string(), "--workers", "1"},
                       {{"NOTIFY_SOCKET", (work.path / "notify").string()}});
  ASSERT_TRUE(korvexd.readLine().value_or("").starts_with("listening on ")) << korvexd.errorText();
  EXPECT_EQ(manager.next(), "READY=1");
  korvexd.signal(SIGHUP);
  EXPECT_TRUE(manager.next().starts_with("RELOADING=1\nMONOTONIC_USEC="));
  EXPECT_EQ(manager.next(), "READY=1");
  // A reload whose settings do not read ends too, with the old ones kept.
  writeFile(work.path / "korvexd.conf", "workers = none\n");
  korvexd.signal(SIGHUP);
  EXPECT_TRUE(manager.next().starts_with("RELOADING=1\n"));
  EXPECT_EQ(manager.next(), "READY=1");
  korvexd.signal(SIGTERM);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  EXPECT_EQ(korvexd.wait(), 0) << korvexd.errorText();
}

} // namespace
