// Two servers, two processes, one session directory: a request that opens a
// session holds it until it ends, in whatever process it runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "child_process.h"
#include "control_support.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

// A page that opens the session, stores `v`, and holds the session until the
// file `flag` appears (a flag that never appears holds it for good).
constexpr char kHoldPage[] =
    "<if _sessioniOpen(\"shared\", \"app\")><let se.v = ff.v>"
    "<while isnull(stat(ff.flag))></while><let closed = _sessioniClose(\"app\")></if>held";
constexpr char kReadPage[] = "<? _sessioniOpen(\"shared\", \"app\")>:<? se.v>";
constexpr char kCreatePage[] = "<let se.v = \"first\"><? _sessioniCreate(\"shared\", \"app\")>";

struct Server {
  TempDirectory home;
  std::unique_ptr<ChildProcess> process;
  unsigned short port = 0;

  explicit Server(const fs::path &sessions) {
    writeFile(home.path / "korvex.ini", "secure=off\nsessiondir=" + sessions.string() + "\n");
    writeFile(home.path / "htdocs/hold.kvx", kHoldPage);
    writeFile(home.path / "htdocs/read.kvx", kReadPage);
    writeFile(home.path / "htdocs/create.kvx", kCreatePage);
    process = std::make_unique<ChildProcess>((binDirectory() / "zumbreld").string(),
                                             std::vector<std::string>{"--headless", "--home", home.path.string(),
                                                                      "--port", "0"});
    port = listeningPort(process->readLine());
  }
  // The body of a page's answer; the first request of a page compiles it.
  std::string page(const std::string &path) {
    std::string response = httpGet(port, path);
    if (response.starts_with("HTTP/1.0 302")) response = httpGet(port, path);
    return responseBody(response);
  }
};

// Whether another process holds the header lock of the file.
bool headerLocked(const fs::path &file) {
  int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 52;
  bool locked = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return locked;
}

bool waitUntilLocked(const fs::path &file) {
  return waitUntil([&] { return headerLocked(file); }, std::chrono::seconds(15), std::chrono::milliseconds(50));
}

class SharedSessions : public ::testing::Test {
protected:
  TempDirectory sessions;
  Server a{sessions.path}, b{sessions.path};

  void SetUp() override {
    ASSERT_NE(a.port, 0) << a.process->errorText();
    ASSERT_NE(b.port, 0) << b.process->errorText();
    ASSERT_EQ(a.page("/create.kvx"), "true");
    // Compiled before the test proper, so that no request waits on a compile.
    writeFile(sessions.path / "go", "");
    ASSERT_EQ(a.page("/hold.kvx?v=first&flag=" + (sessions.path / "go").string()), "held");
    ASSERT_EQ(b.page("/read.kvx"), "true:first");
    fs::remove(sessions.path / "go");
  }
};

TEST_F(SharedSessions, TheSecondServerWaitsForTheFirstAndReadsWhatItWrote) {
  fs::path flag = sessions.path / "go";
  auto holder = std::async(std::launch::async,
                           [&] { return a.page("/hold.kvx?v=fromA&flag=" + flag.string()); });
  ASSERT_TRUE(waitUntilLocked(sessions.path / "shared"));
  auto reader = std::async(std::launch::async, [&] { return b.page("/read.kvx"); });
  // The reader is refused at least once before the holder lets go.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  writeFile(flag, "");
  EXPECT_EQ(holder.get(), "held");
  EXPECT_EQ(reader.get(), "true:fromA");
}

TEST_F(SharedSessions, AHolderThatDiesReleasesTheLock) {
  auto holder = std::async(std::launch::async,
                           [&] { return a.page("/hold.kvx?v=never&flag=" + (sessions.path / "none").string()); });
  ASSERT_TRUE(waitUntilLocked(sessions.path / "shared"));
  a.process->signal(SIGKILL);
  a.process->wait();
  holder.get();
  EXPECT_FALSE(headerLocked(sessions.path / "shared"));
  EXPECT_EQ(b.page("/read.kvx"), "true:first");
}

} // namespace
