// Connections whose request is still arriving, over real sockets: silent,
// slow and stalled clients hold back nobody but themselves.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/listener.h"
#include "server/test_server.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

// Plays clients that stay silent, dribble, stall or hit a limit, and checks what they receive,
// what is logged and that other clients are still answered. A test first changes serverSettings(),
// then calls start(), then works with raw sockets. Most checks compare the answer with the access
// log or with files under the server's root, because a request that never ran shows only there.
constexpr char kFixed400[] =
    "HTTP/1.0 400 Bad Request\nServer: korvex\nConnection: close\nContent-Type: text/html\n\r\n"
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>Bad Request</H1></BODY></HTML>";

// The listener's limits for one test, put back afterwards.
struct LimitsForTest {
  ServerSettings saved = serverSettings();
  ~LimitsForTest() {
    ServerSettings &s = serverSettings();
    s.collectTimeout = saved.collectTimeout;
    s.connectionLimit = saved.connectionLimit;
    s.bodyMemoryLimit = saved.bodyMemoryLimit;
    s.spillDirectory = saved.spillDirectory;
    s.bodyRateWindow = saved.bodyRateWindow;
    s.bodyRateBytes = saved.bodyRateBytes;
    s.maxBody = saved.maxBody;
  }
};

class Connections : public ::testing::Test {
protected:
  // Declared before `server` and so destroyed after it: the old limits return once the server
  // object is gone.
  LimitsForTest limits;
  TestServer server;
  void SetUp() override {
    server.writeFile("a.txt", "ok");
    server.writeFile("b.txt", "slow");
  }
  // Kept out of SetUp() so that a test can set its limits before the listener runs.
  void start() { ASSERT_TRUE(server.start()); }
};

// MSG_NOSIGNAL matters because the server may have closed the connection already: the send then
// fails, where SIGPIPE would end the whole test program.
void sendText(int socket, const std::string &text) { send(socket, text.data(), text.size(), MSG_NOSIGNAL); }

// A client that gives up after `seconds` without an answer: a server that
// waits on another client's head cannot answer in time.
std::string requestWithin(unsigned short port, const std::string &request, int seconds) {
  int s = connectTo(port);
  timeval limit{seconds, 0};
  // The limit holds for each receive call, not for the answer as a whole.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sendText(s, request);
  std::string answer = readAll(s);
  close(s);
  return answer;
}

// Whether the server closes the connection within `seconds` (rather than
// keep it open that long), whatever it sent before.
bool closedWithin(int socket, int seconds) {
  timeval limit{seconds, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char scratch[4096];
  ssize_t n;
  while ((n = recv(socket, scratch, sizeof scratch, 0)) > 0) {
  }
  return n == 0 || errno == ECONNRESET;
}

std::string statusLine(const std::string &response) { return response.substr(0, response.find("\r\n")); }

// The resident memory of this process, where the server runs, in bytes.
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// Megabyte `i` of a large file: a letter of its own.
std::string megabyte(size_t i) { return std::string(1 << 20, static_cast<char>('a' + i % 26)); }

void writeLargeFile(const fs::path &path, size_t megabytes) {
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < megabytes; ++i) out << megabyte(i);
}

bool isLargeFile(const std::string &text, size_t megabytes) {
  if (text.size() != megabytes << 20) return false;
  for (size_t i = 0; i < megabytes; ++i)
    if (text.compare(i << 20, 1 << 20, megabyte(i)) != 0) return false;
  return true;
}

// A client that asks for `path` and reads nothing yet.
int requestAndWait(unsigned short port, const std::string &path) {
  int s = connectTo(port);
  sendText(s, "GET " + path + " HTTP/1.0\r\n\r\n");
  return s;
}

// A snapshot of the directory. The iterator throws when the directory does not exist, so tests
// create it first.
std::vector<fs::path> filesIn(const fs::path &directory) {
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(directory)) files.push_back(entry.path());
  return files;
}

TEST_F(Connections, IdleConnectionsDoNotDelayOthersAndStayUsable) {
  // Far longer than the client waits: only a server that never waits on an
  // idle connection answers in time.
  serverSettings().collectTimeout = std::chrono::seconds(60);
  start();
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(connectTo(server.port));
    // Half of them stop in the middle of the head, as an impatient client would.
    if (i % 2) sendText(idle.back(), "GET /a.txt HTTP/1.0\r\n");
  }
  EXPECT_EQ(bodyOf(requestWithin(server.port, "GET /a.txt HTTP/1.0\r\n\r\n", 5)), "ok");
  // The idle ones were kept: each can still finish its request.
  for (size_t i = 0; i < idle.size(); ++i) {
    // Odd connections have sent a request line, so a bare CRLF is the blank line that ends their
    // head. Even ones have sent nothing and need the whole request.
    sendText(idle[i], i % 2 ? "\r\n" : "GET /a.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(bodyOf(readAll(idle[i])), "ok") << "connection " << i;
    close(idle[i]);
  }
}

TEST_F(Connections, DribbledHeadCompletesWhileOthersAreServed) {
  start();
  const std::string head = "GET /b.txt HTTP/1.0\r\nHost: x\r\n\r\n";
  std::string dribbled;
  // The head has 32 bytes, sent 100 ms apart, so it takes over three seconds. The ten requests
  // below need about one second if nothing holds them up, and so finish first.
  std::thread slow([&] {
    int s = connectTo(server.port);
    for (char c : head) {
      sendText(s, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    dribbled = readAll(s);
    close(s);
  });
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    served += bodyOf(requestWithin(server.port, "GET /a.txt HTTP/1.0\r\n\r\n", 5)) == "ok";
  }
  // The thread writes `dribbled`, so it may be read only after the join.
  slow.join();
  EXPECT_EQ(served, 10);
  EXPECT_EQ(bodyOf(dribbled), "slow");
  // The others were answered before the slow head was complete.
  std::vector<std::string> log = server.waitForAccessLog(11);
  ASSERT_EQ(log.size(), 11u);
  for (size_t i = 0; i < 10; ++i) EXPECT_NE(log[i].find("[200] GET /a.txt"), std::string::npos) << log[i];
  EXPECT_NE(log[10].find("[200] GET /b.txt"), std::string::npos) << log[10];
}

TEST_F(Connections, HeadNotCompleteInTimeGetsTheFixed400) {
  serverSettings().collectTimeout = std::chrono::milliseconds(500);
  start();
  // Nothing at all, part of a request line, a head without its blank line.
  std::vector<int> slow;
  for (const char *sent : {"", "GET /a.t", "GET /a.txt HTTP/1.0\r\nHost: x\r\n"}) {
    slow.push_back(connectTo(server.port));
    sendText(slow.back(), sent);
  }
  EXPECT_EQ(bodyOf(requestWithin(server.port, "GET /a.txt HTTP/1.0\r\n\r\n", 5)), "ok");
  for (int s : slow) {
    EXPECT_EQ(readAll(s), kFixed400);
    close(s);
  }
  std::vector<std::string> log = server.waitForAccessLog(4);
  ASSERT_EQ(log.size(), 4u);
  for (size_t i = 1; i < log.size(); ++i) EXPECT_NE(log[i].find("[400] - -"), std::string::npos) << log[i];
}

TEST_F(Connections, StalledBodyClosesOnlyItsConnectionWithoutRunningTheRequest) {
  serverSettings().collectTimeout = std::chrono::milliseconds(500);
  start();
  int stalled = connectTo(server.port);
  // Ten of the 100 announced bytes are sent and the connection stays open, so only the timeout can
  // end the wait.
  sendText(stalled, "PUT /stored.txt HTTP/1.0\r\nContent-Length: 100\r\n\r\n0123456789");
  EXPECT_EQ(bodyOf(requestWithin(server.port, "GET /a.txt HTTP/1.0\r\n\r\n", 5)), "ok");
  EXPECT_EQ(readAll(stalled), "");
  close(stalled);
  EXPECT_FALSE(fs::exists(server.docroot / "stored.txt"));
  std::vector<std::string> log = server.waitForAccessLog(2);
  ASSERT_EQ(log.size(), 2u);
  // The head was complete, so method and path are logged, unlike for a head that times out. The
  // dash stands where a status would be, as no answer was sent.
  EXPECT_NE(log[1].find("[- aborted] PUT /stored.txt"), std::string::npos) << log[1];
}

// A request that will not read its body is answered as soon as its head is
// complete: the client need not send the body, and none of it is stored.
TEST_F(Connections, RefusedOrMissingTargetsAreAnsweredBeforeTheirBody) {
  fs::path spill = server.root / "spill";
  fs::create_directories(spill);
  serverSettings().spillDirectory = spill.string();
  serverSettings().bodyMemoryLimit = 100;
  serverSettings().maxBody = 100000;
  server.writeGlobalIni("debugip=127.0.0.1\n");
  server.writeFile("form.kvx", "<? ff.a>");
  // 127.0.0.1 may debug, 127.0.0.3 may only browse, 127.0.0.2 is not let in.
  ASSERT_TRUE(server.start("127.0.0.1;127.0.0.3"));
  struct Case {
    const char *client, *method, *path;
    long long length;
    const char *status;
  } cases[] = {
      {"127.0.0.2", "POST", "/form.kvx", 50000, "HTTP/1.0 403 Forbidden"},
      {"127.0.0.2", "PUT", "/new.txt", 1000000000000, "HTTP/1.0 403 Forbidden"},
      {"127.0.0.1", "POST", "/missing.kvx", 50000, "HTTP/1.0 404 Not Found"},
      {"127.0.0.1", "POST", "/form.kvx", 100001, "HTTP/1.0 413 Request Entity Too Large"},
      {"127.0.0.1", "PUT", "/new.txt", 1000000000000, "HTTP/1.0 413 Request Entity Too Large"},
      {"127.0.0.3", "PUT", "/new.txt", 50000, "HTTP/1.0 403 Forbidden"},
      {"127.0.0.1", "PUT", "/korvex.ini", 50000, "HTTP/1.0 403 Forbidden"},
      {"127.0.0.1", "PUT", "/no/such/dir/new.txt", 50000, "HTTP/1.0 500 Cannot write file"},
  };
  for (const Case &c : cases) {
    std::string head = std::string(c.method) + " " + c.path + " HTTP/1.0\r\nContent-Length: " +
                       std::to_string(c.length) + "\r\n\r\n";
    int s = connectFrom(c.client, "127.0.0.1", server.port);
    timeval limit{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sendText(s, head);
    EXPECT_EQ(statusLine(readAll(s)), c.status) << c.client << " " << head;
    close(s);
    EXPECT_TRUE(filesIn(spill).empty()) << head;
  }
  EXPECT_FALSE(fs::exists(server.docroot / "new.txt"));
  // Up to maxbody a body is taken.
  EXPECT_EQ(roundTripFrom("127.0.0.1", server.port,
                          "PUT /new.txt HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'n')),
            "HTTP/1.0 201 File created\r\n");
}

TEST_F(Connections, BodyArrivingTooSlowlyIsDroppedWithItsConnection) {
  // Far longer than the test: no single pause of the slow body ends it.
  serverSettings().collectTimeout = std::chrono::seconds(60);
  serverSettings().bodyRateWindow = std::chrono::milliseconds(500);
  serverSettings().bodyRateBytes = 1000;
  start();
  // Far above the rate: 400 bytes every 100 ms.
  std::string steadyAnswer;
  std::thread steady([&] {
    std::vector<std::string> pieces{"PUT /steady.txt HTTP/1.0\r\nContent-Length: 8000\r\n\r\n"};
    for (int i = 0; i < 20; ++i) pieces.push_back(std::string(400, 's'));
    steadyAnswer = roundTrip(server.port, pieces, 100);
  });
  // A byte every 100 ms.
  int slow = connectTo(server.port);
  sendText(slow, "PUT /slow.txt HTTP/1.0\r\nContent-Length: 100\r\n\r\n");
  std::atomic<bool> dropped{false};
  std::thread dribble([&] {
    for (int i = 0; i < 50 && !dropped; ++i) {
      sendText(slow, "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  dropped = closedWithin(slow, 4);
  dribble.join();
  steady.join();
  close(slow);
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(fs::exists(server.docroot / "slow.txt"));
  EXPECT_EQ(steadyAnswer, "HTTP/1.0 201 File created\r\n");
  EXPECT_EQ(server.readFile("steady.txt"), std::string(8000, 's'));
  std::vector<std::string> log = server.waitForAccessLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("[- aborted] PUT /slow.txt"), std::string::npos) << log[0];
}

TEST_F(Connections, BodyCutShortByTheClientRunsWithWhatCame) {
  start();
  // The client closes its side early: the request sees the bytes that came.
  std::string answer = roundTrip(server.port, "PUT /short.txt HTTP/1.0\r\nContent-Length: 100\r\n\r\nonly this");
  // An early end of input ends the body, where a stall aborts the request: 9 of the 100 announced
  // bytes are stored and answered with 201.
  EXPECT_EQ(answer, "HTTP/1.0 201 File created\r\n");
  EXPECT_EQ(server.readFile("short.txt"), "only this");
}

TEST_F(Connections, BodiesArriveWholeFromHeadBufferMemoryAndSpillFile) {
  fs::path spill = server.root / "spill";
  fs::create_directories(spill);
  serverSettings().spillDirectory = spill.string();
  start();
  struct Case {
    const char *what;
    size_t size;
  };
  const Case cases[] = {
      {"inside the head buffer", 10},
      {"past the head buffer, in memory", 20000},
      {"past the memory limit, in a spill file", 300000},
  };
  for (const Case &c : cases) {
    std::string body;
    // The letters run a, h, o, v, c and repeat after 26 bytes, so a piece that is lost or out of
    // place shows up in the comparison unless the shift is a multiple of 26.
    for (size_t i = 0; i < c.size; ++i) body += static_cast<char>('a' + i * 7 % 26);
    std::string answer = roundTrip(
        server.port, {"PUT /up.bin HTTP/1.0\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n", body}, 20);
    // The first PUT creates the file and the next two replace it, so only the start of the status
    // is compared.
    EXPECT_EQ(answer.substr(0, 11), "HTTP/1.0 20") << c.what;
    EXPECT_TRUE(server.readFile("up.bin") == body) << c.what;
    EXPECT_TRUE(filesIn(spill).empty()) << c.what;
  }
}

TEST_F(Connections, UploadOf50MegabytesGoesThroughASpillFileThatIsRemovedAfterwards) {
  fs::path spill = server.root / "spill";
  fs::create_directories(spill);
  serverSettings().spillDirectory = spill.string();
  start();
  constexpr size_t kSize = 50u << 20;
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  int s = connectTo(server.port);
  sendText(s, "PUT /big.bin HTTP/1.0\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  std::vector<fs::path> whileArriving;
  for (size_t sent = 0; sent < kSize; sent += block.size()) {
    block[0] = static_cast<char>(sent >> 20); // every megabyte differs
    sendText(s, block);
    if (sent == 10u << 20) {
      // The server has taken some of it by now; it waits in a file.
      auto spilled = [&] {
        whileArriving = filesIn(spill);
        return !whileArriving.empty();
      };
      waitUntil(spilled, std::chrono::seconds(2), std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(readAll(s), "HTTP/1.0 201 File created\r\n");
  close(s);
  ASSERT_EQ(whileArriving.size(), 1u);
  EXPECT_EQ(whileArriving[0].filename().string().rfind("korvex-body-", 0), 0u);
  EXPECT_TRUE(filesIn(spill).empty());
  ASSERT_EQ(fs::file_size(server.docroot / "big.bin"), kSize);
  std::ifstream stored(server.docroot / "big.bin", std::ios::binary);
  std::string megabyte(block.size(), '\0');
  for (size_t at = 0; at < kSize; at += block.size()) {
    stored.read(megabyte.data(), static_cast<std::streamsize>(megabyte.size()));
    block[0] = static_cast<char>(at >> 20);
    ASSERT_TRUE(megabyte == block) << "megabyte " << (at >> 20);
  }
}

TEST_F(Connections, BodyThatCannotBeStoredIsAnswered503) {
  // Both settings are needed: the low memory limit pushes the body towards a file, and the missing
  // directory makes creating that file fail.
  serverSettings().spillDirectory = (server.root / "no such directory").string();
  serverSettings().bodyMemoryLimit = 100;
  start();
  // More than the head buffer holds, so the rest must be stored.
  std::string answer =
      roundTrip(server.port, "PUT /x.txt HTTP/1.0\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'x'));
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 503 Service Temporarily Unavailable");
  EXPECT_NE(bodyOf(answer).find("Reason: The request body could not be stored: cannot create a temporary file"),
            std::string::npos)
      << answer;
  EXPECT_FALSE(fs::exists(server.docroot / "x.txt"));
  // The failure belongs to one request; the listener goes on serving.
  EXPECT_EQ(bodyOf(roundTrip(server.port, "GET /a.txt HTTP/1.0\r\n\r\n")), "ok");
}

TEST_F(Connections, AtTheCapTheQuietestConnectionIsClosedFirst) {
  serverSettings().connectionLimit = 3;
  start();
  // The pause lets the listener notice each step before the next, so that the order of last
  // activity is certain.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  int quietest = connectTo(server.port);
  settle();
  int second = connectTo(server.port);
  settle();
  int third = connectTo(server.port);
  settle();
  // The first one speaks up; the second is now the quietest.
  sendText(quietest, "GET /a.txt");
  settle();
  EXPECT_EQ(bodyOf(requestWithin(server.port, "GET /a.txt HTTP/1.0\r\n\r\n", 5)), "ok");
  // The fourth connection exceeded the limit of three, and this one had been quiet longest. It is
  // closed without an answer, while the other two can still finish their requests.
  EXPECT_EQ(readAll(second), "");
  sendText(quietest, " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bodyOf(readAll(quietest)), "ok");
  sendText(third, "GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bodyOf(readAll(third)), "ok");
  for (int s : {quietest, second, third}) close(s);
}

// Clients that take nothing of a large answer cost the server a piece of it
// each, not the whole of it.
TEST_F(Connections, ClientsThatDoNotReadHoldNoCopyOfTheFile) {
  constexpr size_t kMegabytes = 50, kClients = 20;
  writeLargeFile(server.docroot / "large.bin", kMegabytes);
  start();
  size_t before = residentBytes();
  std::vector<int> clients;
  for (size_t i = 0; i < kClients; ++i) clients.push_back(requestAndWait(server.port, "/large.bin"));
  ASSERT_EQ(server.waitForAccessLog(kClients).size(), kClients);
  size_t grown = residentBytes() - std::min(before, residentBytes());
  // Holding the file for each would be a gigabyte.
  EXPECT_LT(grown, 100u << 20) << "resident memory grew by " << (grown >> 20) << " MB";
  // Each still gets the whole file when it reads.
  std::string response = readAll(clients[0]);
  EXPECT_EQ(headerOf(response, "Content-Length"), std::to_string(kMegabytes << 20));
  EXPECT_TRUE(isLargeFile(bodyOf(response), kMegabytes));
  for (int c : clients) close(c);
}

// A page's output beyond what a connection may hold waits for its client:
// the request ends only once the client has taken all but the last of it.
TEST_F(Connections, APageWritingAheadOfItsClientWaitsForIt) {
  constexpr size_t kLines = 30000; // of 1000 bytes
  server.writeGlobalIni("");
  server.writeFile("long.kvx", "<let i = 0><while i < " + std::to_string(kLines) + "><? \"" + std::string(999, 'p') +
                                   "\n\"><let i = i + 1></while>");
  start();
  EXPECT_EQ(statusLine(roundTrip(server.port, "GET /long.kvx HTTP/1.0\r\n\r\n")), "HTTP/1.0 302 Found");
  int reader = requestAndWait(server.port, "/long.kvx?&");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(server.accessLog().size(), 1u) << "the page ran to its end while its client read nothing";
  std::string response = readAll(reader);
  close(reader);
  EXPECT_EQ(bodyOf(response).size(), kLines * 1000);
  std::vector<std::string> log = server.waitForAccessLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("[200] GET /long.kvx"), std::string::npos) << log[1];
}

// A client that takes nothing for the idle deadline loses its connection,
// whether the request still runs or has ended.
TEST_F(Connections, ClientThatReadsNothingIsClosedAfterTheIdleDeadline) {
  serverSettings().collectTimeout = std::chrono::milliseconds(500);
  constexpr size_t kMegabytes = 20;
  writeLargeFile(server.docroot / "large.bin", kMegabytes);
  server.writeGlobalIni("");
  server.writeFile("long.kvx", "<let i = 0><while i < 20000><? \"" + std::string(1000, 'p') + "\"><let i = i + 1></while>");
  start();
  roundTrip(server.port, "GET /long.kvx HTTP/1.0\r\n\r\n");
  for (const char *path : {"/large.bin", "/long.kvx?&"}) {
    int silent = requestAndWait(server.port, path);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // Others are served meanwhile.
    EXPECT_EQ(bodyOf(requestWithin(server.port, "GET /a.txt HTTP/1.0\r\n\r\n", 5)), "ok") << path;
    // What the kernel had taken still arrives, then the end.
    EXPECT_LT(bodyOf(readAll(silent)).size(), kMegabytes << 20) << path;
    close(silent);
  }
  EXPECT_EQ(pendingOutputBytes(), 0u);
}

TEST_F(Connections, ConnectionsWritingCountAgainstTheCap) {
  serverSettings().connectionLimit = 3;
  constexpr size_t kMegabytes = 20;
  writeLargeFile(server.docroot / "large.bin", kMegabytes);
  start();
  std::vector<int> writing;
  for (int i = 0; i < 3; ++i) {
    writing.push_back(requestAndWait(server.port, "/large.bin"));
    ASSERT_EQ(server.waitForAccessLog(i + 1).size(), i + 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A fourth makes room: the one whose client took nothing the longest is
  // cut short, the others go on.
  EXPECT_EQ(bodyOf(requestWithin(server.port, "GET /a.txt HTTP/1.0\r\n\r\n", 5)), "ok");
  int cut = 0;
  for (int s : writing) {
    cut += bodyOf(readAll(s)).size() < kMegabytes << 20;
    close(s);
  }
  EXPECT_EQ(cut, 1);
}

} // namespace
