// korvexd behind a real nginx that runs the site file of deploy/ (its
// paths pointed at the test's own directory): pages, forms, static files,
// the server's own files refused, a worker killed and replaced, a stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <fstream>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "control/child_process.h"
#include "control/control_support.h"
#include "core/tickets.h"
#include "korvexd/deployed_nginx.h"
#include "server/fastcgi_records.h"

namespace fs = std::filesystem;

namespace {

// A FastCGI BEGIN_REQUEST of a responder.
std::string beginRequest(std::uint16_t id, bool keep) {
  return std::string("\x01\x01", 2) + static_cast<char>(id >> 8) + static_cast<char>(id & 0xff) +
         std::string("\x00\x08\x00\x00\x00\x01", 6) + static_cast<char>(keep ? 1 : 0) + std::string(5, '\0');
}

std::string params(std::uint16_t id, const std::vector<std::pair<std::string, std::string>> &pairs) {
  std::string content, out;
  for (const auto &[name, value] : pairs) fcgi::appendPair(content, name, value);
  fcgi::appendStream(out, fcgi::RecordType::PARAMS, id, content);
  fcgi::appendStreamEnd(out, fcgi::RecordType::PARAMS, id);
  return out;
}

// What comes on `s` until the other side closes it (or 10 s pass).
std::string receiveAll(int s) {
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

class Korvexd : public ::testing::Test {
protected:
  TempDirectory work;
  fs::path site = work.path / "site", socket = work.path / "korvexd.sock";
  std::unique_ptr<ChildProcess> korvexd;
  DeployedNginx nginx;
  unsigned short port = 0;

  unsigned short statusPort = 0;

  void SetUp() override {
    fs::permissions(work.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    writeFile(site / "hello.kvx", "hello <? ff.name>");
    writeFile(site / "file.txt", "served by nginx");
    writeFile(site / "secret.kvc", "icode");
    writeFile(site / "endless.kvx", "before\n<let n = 0><while true><let n = n + 1></while>");
    // Pages that wait run a command: the site lets them.
    writeFile(work.path / "home" / "korvex.ini", "secure=off\nsessiondir=" + (work.path / "sessions").string() + "\n");
    fs::create_directories(work.path / "sessions");
    writeFile(site / "nap.kvx", "<def nap><shell>sleep <? ff.s></shell></def>\nslept <nap>");
  }
  // korvexd with these options beside its site's, and nginx in front with
  // these directives in its location of pages.
  void start(std::vector<std::string> options = {"--workers", "2"}, const std::string &pageDirectives = "") {
    statusPort = freePort();
    std::vector<std::string> arguments{
        "--home",   (work.path / "home").string(), "--docroot", site.string(),
        "--listen", "unix:" + socket.string(),     "--status",  "127.0.0.1:" + std::to_string(statusPort)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    korvexd = std::make_unique<ChildProcess>((binDirectory() / "korvexd").string(), arguments);
    std::optional<std::string> line = korvexd->readLine();
    ASSERT_EQ(line, "listening on unix:" + socket.string()) << korvexd->errorText();
    ASSERT_EQ(korvexd->readLine(), "status on 127.0.0.1:" + std::to_string(statusPort)) << korvexd->errorText();
    // nginx's workers run as www-data: the socket must let them in.
    fs::permissions(socket, fs::perms::all);
    nginx = startDeployedNginx(work.path / "nginx", site, socket, pageDirectives);
    port = nginx.port;
    ASSERT_FALSE(portIsFree(port)) << nginx.process->errorText();
  }
  void stop() {
    stopDeployedNginx(nginx);
    if (korvexd) {
      korvexd->signal(SIGINT);
      korvexd->wait();
    }
    korvexd.reset();
  }
  void TearDown() override { stop(); }
  std::string get(const std::string &path) { return httpGet(port, path); }
  std::string post(const std::string &path, const std::string &type, const std::string &body) {
    return httpExchange(port, "POST " + path + " HTTP/1.0\r\nContent-Type: " + type +
                                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::string status() { return responseBody(httpGet(statusPort, "/status")); }
  // A connection to the status endpoint from a loopback address of the
  // test's choice; reads give up after 10 s.
  int connectStatus(const char *from = "127.0.0.1") {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, from, &address.sin_addr);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << from;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    address.sin_port = htons(statusPort);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    timeval wait{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return s;
  }
  // A FastCGI connection of the test's own to korvexd; reads give up after 10 s.
  int connectRaw() {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    timeval wait{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return s;
  }
  // The params of a GET of hello.kvx?name=x as nginx sends them.
  std::vector<std::pair<std::string, std::string>> helloParams() const {
    return {{"SCRIPT_FILENAME", (site / "hello.kvx").string()},
            {"REQUEST_METHOD", "GET"},
            {"REQUEST_URI", "/hello.kvx?name=x"},
            {"QUERY_STRING", "name=x"}};
  }
  // What korvexd and nginx logged, for a failure's message.
  std::string diagnosis() {
    korvexd->collect(100);
    return "\nkorvexd: " + korvexd->errorText() + "\nnginx: " + readFile(work.path / "nginx" / "error.log");
  }
  // Waits until the status endpoint shows `busy` busy workers.
  void awaitBusy(int busy) {
    for (int i = 0; i < 200 && status().find("\"busy\":" + std::to_string(busy) + ",") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_NE(status().find("\"busy\":" + std::to_string(busy) + ","), std::string::npos) << status();
  }
  std::vector<int> busyPids() {
    std::string text = status();
    std::vector<int> pids;
    std::regex busy(R"("pid":(\d+),"requests":\d+,"seconds":[^,]+,"state":"busy")");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), busy); m != std::sregex_iterator(); ++m)
      pids.push_back(std::stoi((*m)[1]));
    return pids;
  }
  // Sends a GET of hello.kvx?name=x, kept unless told, on a connection of
  // connectRaw() and reads until its END_REQUEST: whether "hello x" came.
  bool helloAnswered(int s, bool keep = true) {
    std::string request = beginRequest(1, keep) + params(1, helloParams());
    fcgi::appendStreamEnd(request, fcgi::RecordType::STDIN, 1);
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string got;
    char buffer[4096];
    while (got.find(std::string("\x01\x03\x00\x01", 4)) == std::string::npos) {
      ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got.find("hello x") != std::string::npos;
  }
  // 16 clients through nginx, 800 requests, half of them POSTs (which
  // nginx never sends twice): every one answered.
  void loseNoRequest();
  // The records of one answer on `s`, up to its END_REQUEST; nullopt when
  // the connection closed first. Bytes past the END_REQUEST would show in
  // the next answer read.
  std::optional<std::string> readAnswer(int s) {
    std::string got;
    char buffer[4096];
    while (true) {
      // Whole records: 8 bytes of head, the content, the padding.
      std::size_t at = 0;
      while (got.size() >= at + 8) {
        std::size_t length = (static_cast<unsigned char>(got[at + 4]) << 8) | static_cast<unsigned char>(got[at + 5]);
        std::size_t next = at + 8 + length + static_cast<unsigned char>(got[at + 6]);
        if (got.size() < next) break;
        if (got[at + 1] == static_cast<char>(fcgi::RecordType::END_REQUEST))
          return next == got.size() ? std::optional(got) : std::nullopt;
        at = next;
      }
      ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Every worker's pid, from the status endpoint.
  std::vector<int> workerPids() {
    std::string text = status();
    std::vector<int> pids;
    std::regex pid(R"("pid":(\d+))");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), pid); m != std::sregex_iterator(); ++m)
      pids.push_back(std::stoi((*m)[1]));
    return pids;
  }
  // A page's answer after its compile redirect.
  std::string page(const std::string &path) {
    std::string first = get(path);
    return first.starts_with("HTTP/1.1 302") ? get(path + (path.find('?') == std::string::npos ? "?" : "&")) : first;
  }
};

TEST_F(Korvexd, PagesComeFromTheWorkersAndEverythingElseFromNginx) {
  start();
  std::string answer = page("/hello.kvx?name=ann");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(responseBody(answer), "hello ann");
  std::string posted = httpExchange(port, "POST /hello.kvx HTTP/1.0\r\nContent-Type: "
                                          "application/x-www-form-urlencoded\r\nContent-Length: 8\r\n\r\nname=bob");
  EXPECT_EQ(responseBody(posted), "hello bob") << posted;
  EXPECT_EQ(responseBody(get("/file.txt")), "served by nginx");
  EXPECT_TRUE(get("/secret.kvc").starts_with("HTTP/1.1 403")) << get("/secret.kvc");
  EXPECT_TRUE(get("/none.kvx").starts_with("HTTP/1.1 404")) << get("/none.kvx");
}

// nginx keeps more connections than there are workers and sends on any of
// them: no request, not even a POST (which nginx never sends twice), is
// lost to a connection a worker let go.
// Also while the workers retire every few requests, handing back what they
// hold as they go.
TEST_F(Korvexd, KeptConnectionsBeyondTheWorkersLoseNoRequest) {
  for (const char *maxRequests : {"1000000", "5"}) {
    SCOPED_TRACE(std::string("--max-requests ") + maxRequests);
    start({"--workers", "2", "--max-requests", maxRequests});
    loseNoRequest();
    stop();
  }
}

void Korvexd::loseNoRequest() {
  page("/hello.kvx?name=x");
  std::atomic<int> failed{0};
  std::string firstFailure;
  std::mutex failureLock;
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 50; ++i) {
        std::string answer = c % 2 ? post("/hello.kvx", "application/x-www-form-urlencoded", "name=bob")
                                   : get("/hello.kvx?name=bob&" + std::to_string(i));
        if (responseBody(answer) == "hello bob") continue;
        if (failed++ == 0) {
          std::lock_guard<std::mutex> hold(failureLock);
          firstFailure = answer.substr(0, 200);
        }
      }
    });
  for (std::thread &client : clients) client.join();
  EXPECT_EQ(failed, 0) << firstFailure << diagnosis();
}

// A POST to a page not yet compiled keeps its input across the compile
// redirect; an upload far beyond what a worker keeps in memory arrives
// byte for byte.
TEST_F(Korvexd, FormsUploadsAndCookiesArriveWhole) {
  writeFile(site / "greet.kvx", "hello <? ff.name> from <? ff._cookie.visit>");
  start();
  std::string first = httpExchange(port, "POST /greet.kvx HTTP/1.0\r\nContent-Type: "
                                         "application/x-www-form-urlencoded\r\n"
                                         "Cookie: visit=7\r\nContent-Length: 8\r\n\r\nname=bob");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 302")) << first << diagnosis();
  std::smatch location;
  ASSERT_TRUE(std::regex_search(first, location, std::regex("\r\nLocation: (\\S+)\r\n"))) << first;
  std::string second = httpExchange(port, "GET " + location[1].str() + " HTTP/1.0\r\nCookie: visit=7\r\n\r\n");
  EXPECT_EQ(responseBody(second), "hello bob from 7") << second << diagnosis();

  writeFile(site / "upload.kvx", "<? len(ff.file.contents)> <? MD5(ff.file.contents, 16)> <? ff.title>");
  page("/upload.kvx");
  std::string contents(20 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nbig\r\n"
                     "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     contents + "\r\n--XyZ--\r\n";
  std::string answer = post("/upload.kvx", "multipart/form-data; boundary=XyZ", body);
  EXPECT_EQ(responseBody(answer), std::to_string(contents.size()) + " " + digestHex(md5Of({contents})) + " big")
      << answer.substr(0, 500) << diagnosis();
}

// Bytes that break the protocol close their connection; the worker serves
// the next one.
// Workers that find one page stale at the same time each compile it; every
// one writes its own file whole before the rename, so all succeed.
TEST_F(Korvexd, WorkersCompilingOnePageTogetherAllSucceed) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "<def f" + std::to_string(i) + " x><return x + " + std::to_string(i) + "></def>";
  writeFile(site / "big.kvx", text + "<? f1999(1)>");
  start({"--workers", "4"});
  std::vector<std::string> answers(8);
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) clients.emplace_back([&, c] { answers[c] = page("/big.kvx?c=" + std::to_string(c)); });
  for (std::thread &client : clients) client.join();
  for (const std::string &answer : answers) EXPECT_EQ(responseBody(answer), "2000") << answer.substr(0, 300);
  for (const auto &entry : fs::directory_iterator(site))
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

// A forked worker seeds random() again: requests running in parallel on
// different workers draw different numbers.
TEST_F(Korvexd, WorkersDrawTheirOwnRandomNumbers) {
  writeFile(site / "draw.kvx", "<def nap><shell>sleep 0.3</shell></def><nap><? random()>");
  start({"--workers", "4"});
  ASSERT_TRUE(page("/draw.kvx").starts_with("HTTP/1.1 200")) << diagnosis();
  std::vector<std::string> drawn(8);
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) clients.emplace_back([&, c] { drawn[c] = responseBody(get("/draw.kvx")); });
  for (std::thread &client : clients) client.join();
  std::set<std::string> distinct(drawn.begin(), drawn.end());
  EXPECT_EQ(distinct.size(), drawn.size()) << ::testing::PrintToString(drawn);
}

TEST_F(Korvexd, AConnectionThatBreaksTheProtocolIsClosed) {
  start();
  page("/hello.kvx?name=x");
  std::string stdinEnd;
  fcgi::appendStreamEnd(stdinEnd, fcgi::RecordType::STDIN, 1);
  std::string oversized;
  std::string bigPairs;
  for (int i = 0; i < 4; ++i) fcgi::appendPair(bigPairs, "HTTP_X_" + std::to_string(i), std::string(20000, 'v'));
  fcgi::appendStream(oversized, fcgi::RecordType::PARAMS, 1, bigPairs);
  struct Case {
    const char *what;
    std::string bytes;
    bool endWrites = false; // the web server closes its side after the bytes
  };
  const Case cases[] = {
      {"a version that is not 1", std::string("\x02\x01\x00\x01\x00\x08\x00\x00", 8)},
      {"bytes that are no records", std::string(64, 'x')},
      {"a record only the application sends", std::string("\x01\x06\x00\x01\x00\x00\x00\x00", 8)},
      {"params beyond their cap", beginRequest(1, true) + oversized},
      {"a record type the protocol does not have", beginRequest(1, true) + std::string("\x01\x2a\x00\x01\x00\x00\x00\x00", 8)},
      {"a record cut short", beginRequest(1, true) + std::string("\x01\x04\x00\x01\x00\x64\x00\x00", 8) + "short", true},
  };
  // What korvexd sends until it closes the connection; nullopt while it keeps it open.
  auto exchange = [&](int s, const std::string &bytes, bool endWrites) -> std::optional<std::string> {
    EXPECT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    if (endWrites) shutdown(s, SHUT_WR);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) != 0;) {
      if (n < 0) return std::nullopt;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  };
  for (const Case &c : cases) {
    int s = connectRaw();
    EXPECT_EQ(exchange(s, c.bytes, c.endWrites), "") << c.what;
    close(s);
  }
  // A second request while one runs is refused as the protocol says; the
  // first is answered.
  int s = connectRaw();
  std::optional<std::string> answer =
      exchange(s, beginRequest(1, false) + beginRequest(2, false) + params(1, helloParams()) + stdinEnd, false);
  close(s);
  ASSERT_TRUE(answer);
  std::string refused;
  fcgi::appendEndRequest(refused, 2, 0, fcgi::ProtocolStatus::CANT_MPX_CONN);
  EXPECT_TRUE(answer->starts_with(refused)) << *answer;
  EXPECT_NE(answer->find("hello x"), std::string::npos) << *answer;
  EXPECT_EQ(responseBody(page("/hello.kvx?name=after")), "hello after");
}

// More idle kept connections than a worker holds at once: the worker hands
// some to the master and still takes the next connection, and every one of
// them is answered when it sends again.
TEST_F(Korvexd, AWorkerHoldingItsMostStillTakesNewConnections) {
  start({"--workers", "1"});
  page("/hello.kvx?name=x");
  std::vector<int> kept;
  for (int i = 0; i < 80; ++i) {
    int s = connectRaw();
    kept.push_back(s);
    EXPECT_TRUE(helloAnswered(s)) << "connection " << i;
  }
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(helloAnswered(kept[i])) << "again on connection " << i;
  for (int s : kept) close(s);
}

// A worker serving a one-shot connection while another worker is free hands
// its idle kept connections to the master: closing the one-shot connection
// afterwards closes that one, whatever else the worker let go meanwhile.
TEST_F(Korvexd, AOneShotRequestBesideAnIdleKeptConnectionLeavesTheWorkerRunning) {
  start({"--workers", "2"});
  page("/hello.kvx?name=x");
  // Which worker takes the one-shot connection is the kernel's choice: each
  // round it is the one holding the kept connection about half the time.
  for (int round = 0; round < 24; ++round) {
    int kept = connectRaw(), oneShot = connectRaw();
    EXPECT_TRUE(helloAnswered(kept)) << round;
    EXPECT_TRUE(helloAnswered(oneShot, false)) << round;
    EXPECT_EQ(receiveAll(oneShot), "") << round;
    EXPECT_TRUE(helloAnswered(kept)) << round << diagnosis();
    close(oneShot);
    close(kept);
  }
  korvexd->collect(100);
  EXPECT_EQ(korvexd->errorText().find("starting another"), std::string::npos) << korvexd->errorText();
  EXPECT_NE(status().find("\"restarts\":0"), std::string::npos) << status();
}

// Kept connections the master holds stay open across the signals that wake
// it (here USR1, which reopens the slow log): each is answered when it
// sends again.
TEST_F(Korvexd, SignalsToTheMasterLeaveTheConnectionsItHoldsOpen) {
  start({"--workers", "2"});
  page("/hello.kvx?name=x");
  // A worker that starts a request while the other is free hands its idle
  // connections to the master.
  std::vector<int> kept;
  for (int i = 0; i < 8; ++i) {
    kept.push_back(connectRaw());
    EXPECT_TRUE(helloAnswered(kept.back())) << "connection " << i;
  }
  for (int i = 0; i < 5; ++i) {
    korvexd->signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_TRUE(helloAnswered(kept[i])) << "again on connection " << i << diagnosis();
  for (int s : kept) close(s);
}

// The model of the hand-off (handoff_test.cpp) on the real processes, for a
// few seconds: clients on kept and one-shot connections, some sending their
// request in two parts, one silent in the middle of a request; workers
// retiring every few requests, killed, replaced by HUP. Every request is
// answered exactly once, except on a connection whose worker was killed
// under it, and no worker dies but those killed.
TEST_F(Korvexd, RandomTrafficWithKillsAndReloadsAnswersEveryRequestOnce) {
  start({"--workers", "3", "--max-requests", "7"});
  page("/hello.kvx?name=x");
  int halfSent = connectRaw();
  std::string begun = beginRequest(1, true);
  send(halfSent, begun.data(), begun.size(), MSG_NOSIGNAL);
  std::atomic<bool> done{false};
  std::atomic<int> kills{0}, answered{0}, lostToKills{0}, lost{0};
  auto client = [&](unsigned seed) {
    std::mt19937 random(seed);
    int s = -1;
    while (!done) {
      bool keep = random() % 3 != 0, slow = random() % 5 == 0;
      if (s < 0) s = connectRaw();
      // Odd while a kill is under way.
      int killsBefore = kills;
      std::string request = beginRequest(1, keep) + params(1, helloParams());
      fcgi::appendStreamEnd(request, fcgi::RecordType::STDIN, 1);
      std::size_t first = slow ? request.size() / 2 : request.size();
      bool sent = send(s, request.data(), first, MSG_NOSIGNAL) == static_cast<ssize_t>(first);
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (sent && slow) sent = send(s, request.data() + first, request.size() - first, MSG_NOSIGNAL) > 0;
      // A kept connection a killed worker held is closed before the
      // request went: korvexd never had it.
      std::optional<std::string> out = sent ? readAnswer(s) : std::nullopt;
      if (out && out->find("hello x") != std::string::npos) ++answered;
      else if (sent) (kills != killsBefore || killsBefore % 2 ? lostToKills : lost)++;
      if (!out || !keep) {
        close(s);
        s = -1;
      }
    }
    if (s >= 0) close(s);
  };
  std::vector<std::thread> clients;
  for (unsigned c = 0; c < 6; ++c) clients.emplace_back(client, c + 1);
  std::mt19937 random(7);
  for (int round = 0; round < 30; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::vector<int> pids = workerPids();
    if (random() % 3 == 0) {
      korvexd->signal(SIGHUP);
    } else if (!pids.empty()) {
      int pid = pids[random() % pids.size()];
      ++kills;
      kill(pid, SIGKILL);
      // A process on its way out may answer the look with an error other
      // than "no such file": that too means it is gone.
      std::error_code going;
      while (fs::exists("/proc/" + std::to_string(pid) + "/fd", going))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++kills;
    }
  }
  done = true;
  for (std::thread &c : clients) c.join();
  close(halfSent);
  EXPECT_EQ(lost, 0) << "answered " << answered << diagnosis();
  EXPECT_GT(answered, 100);
  korvexd->signal(SIGTERM);
  EXPECT_EQ(korvexd->wait(), 0);
  // The workers that died were the ones killed.
  EXPECT_EQ(korvexd->errorText().find("exited with status"), std::string::npos) << korvexd->errorText();
  EXPECT_EQ(korvexd->errorText().find("Sanitizer"), std::string::npos) << korvexd->errorText();
  korvexd.reset();
}

// A worker killed in the middle of a request: every other client gets its
// answer, and another worker takes the place.
TEST_F(Korvexd, ABusyWorkerKilledLeavesTheOtherClientsAnswered) {
  start({"--workers", "2"});
  page("/nap.kvx?s=0");
  page("/hello.kvx?name=x");
  std::string napping;
  std::thread sleeper([&] { napping = get("/nap.kvx?s=2"); });
  awaitBusy(1);
  std::vector<int> busy = busyPids();
  ASSERT_EQ(busy.size(), 1u) << status();
  kill(busy[0], SIGKILL);
  for (int i = 0; i < 20; ++i) {
    std::string answer = get("/hello.kvx?name=x&");
    EXPECT_EQ(responseBody(answer), "hello x") << i << ": " << answer;
  }
  sleeper.join();
  // nginx sends a request whose kept connection broke once more, to the
  // other worker; a fresh connection's request gets its error.
  EXPECT_TRUE(napping.starts_with("HTTP/1.1 502") || responseBody(napping) == "\nslept ") << napping;
  for (int i = 0; i < 20 && korvexd->errorText().find("starting another") == std::string::npos; ++i)
    korvexd->collect(100);
  EXPECT_NE(korvexd->errorText().find("was killed by signal"), std::string::npos) << korvexd->errorText();
  EXPECT_NE(status().find("\"restarts\":1"), std::string::npos) << status();
}

TEST_F(Korvexd, AKilledWorkerIsReplacedAndTheOthersServeOn) {
  start();
  ASSERT_EQ(responseBody(page("/hello.kvx?name=x")), "hello x");
  // The workers are korvexd's children.
  std::string children =
      readFile("/proc/" + std::to_string(korvexd->pid()) + "/task/" + std::to_string(korvexd->pid()) + "/children");
  std::istringstream pids(children);
  int worker = 0;
  ASSERT_TRUE(pids >> worker) << "no workers";
  kill(worker, SIGKILL);
  for (int i = 0; i < 20 && korvexd->errorText().find("was killed by signal") == std::string::npos; ++i)
    korvexd->collect(100);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(responseBody(get("/hello.kvx?name=x&")), "hello x") << i;
  korvexd->signal(SIGTERM);
  EXPECT_EQ(korvexd->wait(), 0) << korvexd->errorText();
  EXPECT_NE(korvexd->errorText().find("was killed by signal"), std::string::npos) << korvexd->errorText();
  korvexd.reset();
}

// A request past --request-timeout ends its worker: the client gets the
// 504, the log names the request and where the page was, another worker
// takes the place, and the status endpoint counts it.
TEST_F(Korvexd, ARequestPastItsTimeEndsItsWorker) {
  start({"--workers", "1", "--request-timeout", "1"});
  get("/endless.kvx"); // compiles it
  auto sent = std::chrono::steady_clock::now();
  std::string answer = get("/endless.kvx?run");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 504")) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
  for (int i = 0; i < 100 && korvexd->errorText().find("starting another") == std::string::npos; ++i)
    korvexd->collect(100);
  std::smatch match;
  const std::string &log = korvexd->errorText();
  EXPECT_TRUE(std::regex_search(
      log, match, std::regex(R"(the request /endless\.kvx\?run of worker \d+ ran past 1 s at \S+endless\.kvx 2/\d+)")))
      << log;
  EXPECT_EQ(responseBody(page("/hello.kvx?name=next")), "hello next");
  EXPECT_NE(status().find("\"timeouts\":1,"), std::string::npos) << status();
}

// korvexd answers a page past --request-timeout itself, 504 as a whole
// FastCGI answer, within a second of the limit: nginx passes it on and sends
// the request nowhere else, so the page ran once, also while other clients
// keep the workers busy. The connection stays kept.
TEST_F(Korvexd, ARequestPastItsTimeIsAnswered504AndRunsOnce) {
  const fs::path runs = work.path / "runs.txt";
  writeFile(site / "hang.kvx", "<writefile \"" + runs.string() + "\", \"a\">run\n</writefile>"
                               "<let n = 0><while true><let n = n + 1></while>");
  start({"--workers", "2", "--request-timeout", "1"});
  get("/hang.kvx"); // compiles it
  page("/hello.kvx?name=x");
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> others;
  for (int c = 0; c < 3; ++c)
    others.emplace_back([&] {
      while (!done) (responseBody(get("/hello.kvx?name=x&")) == "hello x" ? answered : failed)++;
    });
  auto sent = std::chrono::steady_clock::now();
  std::string answer = get("/hang.kvx?run");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  done = true;
  for (std::thread &client : others) client.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << answer << diagnosis();
  EXPECT_NE(answer.find("<H1>Gateway Timeout</H1>"), std::string::npos) << answer;
  EXPECT_LT(seconds, 1 + 1.0);
  EXPECT_EQ(readFile(runs), "run\n");
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered, 0);
  EXPECT_NE(status().find("\"timeouts\":1,"), std::string::npos) << status();
  EXPECT_EQ(responseBody(page("/hello.kvx?name=next")), "hello next");
}

// The same on a FastCGI connection of its own, kept and one-shot: the 504
// comes with its END_REQUEST; a kept connection serves on, a one-shot one
// is closed after it.
TEST_F(Korvexd, ATimedOutRequestIsEndedAsTheProtocolSays) {
  start({"--workers", "1", "--request-timeout", "1"});
  get("/endless.kvx"); // compiles it
  page("/hello.kvx?name=x");
  for (bool keep : {true, false}) {
    int s = connectRaw();
    std::string request = beginRequest(1, keep) + params(1, {{"SCRIPT_FILENAME", (site / "endless.kvx").string()},
                                                             {"REQUEST_METHOD", "GET"},
                                                             {"REQUEST_URI", "/endless.kvx"}});
    fcgi::appendStreamEnd(request, fcgi::RecordType::STDIN, 1);
    ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string expected;
    fcgi::appendStream(expected, fcgi::RecordType::STDOUT, 1,
                       "Status: 504 Gateway Timeout\r\nContent-Type: text/html\r\n\r\n"
                       "<HTML><HEAD><TITLE>504 Gateway Timeout</TITLE></HEAD><BODY><H1>Gateway Timeout</H1>"
                       "</BODY></HTML>");
    fcgi::appendStreamEnd(expected, fcgi::RecordType::STDOUT, 1);
    fcgi::appendEndRequest(expected, 1, 0, fcgi::ProtocolStatus::REQUEST_COMPLETE);
    std::string got;
    char buffer[4096];
    while (got.size() < expected.size()) {
      ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, expected) << keep << diagnosis();
    if (keep) EXPECT_TRUE(helloAnswered(s)) << diagnosis();
    else EXPECT_EQ(receiveAll(s), "");
    close(s);
  }
}

// A request past --slowlog-timeout has its calls written to the slow log
// while it goes on and is answered.
TEST_F(Korvexd, TheSlowLogShowsWhereASlowRequestIs) {
  fs::path log = work.path / "slow.log";
  start({"--workers", "1", "--slowlog-timeout", "1", "--slowlog", log.string()});
  page("/nap.kvx?s=0");
  EXPECT_EQ(responseBody(get("/nap.kvx?s=2")), "\nslept ");
  std::string entry = readFile(log);
  EXPECT_TRUE(std::regex_search(
      entry, std::regex(R"(^\[[-0-9]+ [:0-9]+\] worker \d+, request /nap\.kvx\?s=2, running 1\.\d s:\n)"
                        R"(\S+nap\.kvx 1/\d+ in nap\n\S+nap\.kvx 2/\d+ in the page\n\n$)")))
      << entry;
  EXPECT_NE(status().find("\"slow_requests\":1"), std::string::npos) << status();
  // USR1 reopens the log: one moved away is made anew.
  fs::rename(log, work.path / "slow.log.1");
  korvexd->signal(SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(responseBody(get("/nap.kvx?s=2&again")), "\nslept ");
  EXPECT_NE(readFile(log).find("request /nap.kvx?s=2&again"), std::string::npos);
}

// --profile-slow: every request is profiled, and one slower than the limit
// keeps its profile beside the slow log; a fast one none, and no answer
// gets the panel of a debug client.
TEST_F(Korvexd, ASlowRequestKeepsItsProfileBesideTheSlowLog) {
  fs::path log = work.path / "logs" / "slow.log", profiles = work.path / "logs" / "korvex-profiles";
  fs::create_directories(log.parent_path());
  start({"--workers", "1", "--slowlog-timeout", "5", "--slowlog", log.string(), "--profile-slow", "0.4"});
  page("/nap.kvx?s=0");
  EXPECT_FALSE(fs::exists(profiles)) << "fast requests keep none";
  EXPECT_EQ(responseBody(get("/nap.kvx?s=0.6")), "\nslept ");
  std::vector<fs::path> kept;
  for (const auto &entry : fs::directory_iterator(profiles)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  nlohmann::json p = nlohmann::json::parse(readFile(kept[0]));
  EXPECT_EQ(p["path"], "/nap.kvx");
  EXPECT_GE(p["total_ns"].get<std::uint64_t>(), 600'000'000u);
  ASSERT_EQ(p["tags"].size(), 1u);
  EXPECT_EQ(p["tags"][0]["tag"], "shell");
  EXPECT_GE(p["tags"][0]["ns"].get<std::uint64_t>(), 600'000'000u);
  ASSERT_EQ(p["calls"]["children"].size(), 1u);
  EXPECT_EQ(p["calls"]["children"][0]["name"], "nap");
  EXPECT_EQ(responseBody(get("/nap.kvx?s=0")), "\nslept ");
  EXPECT_EQ(std::distance(fs::directory_iterator(profiles), fs::directory_iterator()), 1);
}

// TERM: the running requests are answered, then korvexd ends with 0; one
// still running at --graceful-timeout is ended.
TEST_F(Korvexd, TermLetsTheRunningRequestsFinish) {
  start({"--workers", "3", "--graceful-timeout", "3"});
  page("/nap.kvx?s=0");
  std::vector<std::string> answers(2);
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) clients.emplace_back([&, c] { answers[c] = get("/nap.kvx?s=1&" + std::to_string(c)); });
  std::string late;
  std::thread lateClient([&] { late = get("/nap.kvx?s=30"); });
  awaitBusy(3);
  korvexd->signal(SIGTERM);
  for (std::thread &client : clients) client.join();
  for (const std::string &answer : answers) EXPECT_EQ(responseBody(answer), "\nslept ") << answer;
  auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(korvexd->wait(), 0) << korvexd->errorText();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  lateClient.join();
  EXPECT_FALSE(late.starts_with("HTTP/1.1 200")) << late;
  EXPECT_NE(korvexd->errorText().find("still running at the end of the graceful stop"), std::string::npos)
      << korvexd->errorText();
  korvexd.reset();
}

TEST_F(Korvexd, TheStatusEndpointShowsEveryWorker) {
  start({"--workers", "2", "--max-requests", "3"});
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(responseBody(page("/hello.kvx?name=" + std::to_string(i))), "hello " + std::to_string(i));
  std::string answer = httpGet(statusPort, "/status");
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer;
  std::string status = responseBody(answer);
  for (const char *key : {"\"accepted\":", "\"busy\":0", "\"idle\":2", "\"restarts\":0", "\"timeouts\":0",
                          "\"slow_requests\":0", "\"workers\":[", "\"pid\":", "\"state\":\"idle\"", "\"requests\":"})
    EXPECT_NE(status.find(key), std::string::npos) << key << " in " << status;
  // Recycled workers (three requests and a few more each) are no restarts.
  EXPECT_EQ(korvexd->errorText().find("starting another"), std::string::npos) << korvexd->errorText();
  EXPECT_TRUE(httpGet(statusPort, "/other").starts_with("HTTP/1.0 404"));
}

// A URI may hold any bytes: a raw 0xFF, a character cut where the
// scoreboard's copy of 511 bytes ends. Polled while such a request runs, the
// status endpoint answers JSON with the path alone (a query string may carry
// a token), and the master serves on.
TEST_F(Korvexd, TheStatusAnswerIsJsonWhateverBytesAUriHolds) {
  const std::string replacement = "\xef\xbf\xbd";
  const std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(107, 'n');
  struct Case {
    std::string file, query, shown;
  };
  const Case cases[] = {
      {"nap.kvx", "s=2&token=\xff", "/nap.kvx"},
      {"nap\xff.kvx", "s=2", "/nap" + replacement + ".kvx"},
      // "/" and 510 bytes of path before the "é": the copy ends after its first byte.
      {deep + "\xc3\xa9.kvx", "s=2", "/" + deep + replacement},
  };
  start();
  for (const Case &c : cases) {
    writeFile(site / c.file, readFile(site / "nap.kvx"));
    page("/" + c.file + "?s=0");
    std::string napping;
    std::thread sleeper([&] { napping = httpExchange(port, "GET /" + c.file + "?" + c.query + " HTTP/1.0\r\n\r\n"); });
    // The busy worker is read from the same answer that shows it busy: on a
    // loaded machine the nap may be over by the next poll.
    std::vector<std::string> uris;
    for (int i = 0; i < 200 && uris.empty(); ++i) {
      nlohmann::json answer = nlohmann::json::parse(status(), nullptr, false);
      ASSERT_TRUE(answer.is_object()) << c.shown << diagnosis();
      for (const nlohmann::json &worker : answer["workers"])
        if (worker["state"] == "busy") uris.push_back(worker["uri"]);
      if (uris.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    sleeper.join();
    EXPECT_EQ(responseBody(napping), "\nslept ") << napping << diagnosis();
    EXPECT_EQ(uris, std::vector<std::string>{c.shown});
  }
  EXPECT_EQ(responseBody(page("/hello.kvx?name=after")), "hello after");
}

// However the master ends, no worker goes on without it: not even one in
// the middle of an endless page.
TEST_F(Korvexd, NoWorkerOutlivesItsMaster) {
  start({"--workers", "1"});
  get("/endless.kvx"); // compiles it
  std::string answer;
  std::jthread client([&] { answer = get("/endless.kvx?run"); });
  awaitBusy(1);
  std::vector<int> busy = busyPids();
  ASSERT_EQ(busy.size(), 1u) << status();
  korvexd->signal(SIGKILL);
  korvexd->wait();
  // Gone, or a zombie nobody has reaped yet.
  auto running = [&] {
    std::string stat = readFile("/proc/" + std::to_string(busy[0]) + "/stat");
    return !stat.empty() && stat.substr(stat.rfind(')') + 2, 1) != "Z";
  };
  for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(running()) << "worker " << busy[0] << " runs on";
  if (running()) kill(busy[0], SIGKILL);
  client.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502")) << answer;
}

// nginx fills REMOTE_USER from any client's Authorization header, also where
// the site checks no password: korvexd believes it only when told the front
// end authenticates, here with auth_basic.
TEST_F(Korvexd, ARemoteUserCountsOnlyWhenTheFrontEndAuthenticates) {
  writeFile(work.path / "home" / "korvex.ini", readFile(work.path / "home" / "korvex.ini") + "debuguser=dev\n");
  writeFile(site / "debug.kvx", "<? SrvDebug> <? SrvUser>");
  writeFile(work.path / "htpasswd", "dev:{PLAIN}right\n");
  const std::string authBasic =
      "auth_basic \"korvex developers\";\n        auth_basic_user_file " + (work.path / "htpasswd").string() + ";";
  struct Case {
    const char *what;
    std::vector<std::string> options;
    std::string pageDirectives, credentials, status, page; // the page's output when it runs
  };
  const std::string right = "ZGV2OnJpZ2h0", wrong = "ZGV2Ondyb25n"; // dev:right, dev:wrong
  const Case cases[] = {
      {"the deployed site", {}, "", right, "200 OK", "false "},
      {"the setting on, nginx checks the password", {"--trust-remote-user"}, authBasic, right, "200 OK", "true dev"},
      {"the setting on, a wrong password", {"--trust-remote-user"}, authBasic, wrong, "401 Unauthorized", ""},
  };
  for (const Case &c : cases) {
    start(c.options, c.pageDirectives);
    const std::string request = "GET /debug.kvx HTTP/1.0\r\nAuthorization: Basic " + c.credentials + "\r\n\r\n";
    httpExchange(port, request); // compiles it
    std::string answer = httpExchange(port, request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.what << ": " << answer;
    if (!c.page.empty()) {
      EXPECT_EQ(responseBody(answer), c.page) << c.what << ": " << answer << diagnosis();
    }
    stop();
  }
}

// Status clients that connect and say nothing hold nothing up: while 15 of
// them wait, the master hands kept connections to the workers, and while
// 15 more wait, it ends a request past its time and answers other status
// clients. Each silent one is closed at its deadline.
TEST_F(Korvexd, SilentStatusClientsHoldUpNothing) {
  start({"--workers", "2", "--request-timeout", "1"});
  get("/endless.kvx"); // compiles it
  page("/hello.kvx?name=x");
  // A worker that starts a request while the other is free gives its idle
  // connections to the master, which hands each out when it sends again.
  std::vector<int> kept;
  for (int i = 0; i < 8; ++i) {
    kept.push_back(connectRaw());
    EXPECT_TRUE(helloAnswered(kept.back())) << "connection " << i;
  }
  std::vector<int> silent;
  auto silence = [&] {
    for (int i = 0; i < 15; ++i) silent.push_back(connectStatus());
  };
  silence();
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(helloAnswered(kept[i])) << "again on connection " << i;
  silence();
  auto sent = std::chrono::steady_clock::now();
  std::string answer = get("/endless.kvx?run");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 504")) << answer;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 10);
  EXPECT_TRUE(nlohmann::json::accept(status())) << status();
  for (int s : silent) {
    EXPECT_EQ(receiveAll(s), "");
    close(s);
  }
  for (int s : kept) close(s);
}

// The status endpoint answers the addresses --allow lets in: 127.0.0.1
// unless it says otherwise.
TEST_F(Korvexd, TheStatusEndpointAnswersOnlyAllowedAddresses) {
  struct Case {
    std::vector<std::string> options;
    bool answered;
  };
  const Case cases[] = {{{}, false}, {{"--allow", "127.0.0.1;127.0.0.2"}, true}};
  for (const Case &c : cases) {
    start(c.options);
    int s = connectStatus("127.0.0.2");
    const std::string request = "GET /status HTTP/1.0\r\n\r\n";
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer = receiveAll(s);
    close(s);
    EXPECT_EQ(answer.starts_with("HTTP/1.0 200 OK\r\n"), c.answered) << answer;
    EXPECT_TRUE(nlohmann::json::accept(status())) << "from 127.0.0.1";
    stop();
  }
}

// HUP under load: the settings file is read again, new workers take new
// requests while the old ones finish theirs; no request fails.
TEST_F(Korvexd, AReloadTakesTheNewSettingsWithoutFailingARequest) {
  writeFile(work.path / "home" / "korvexd.conf", "# two to begin with\nworkers = 2\n");
  start({});
  ASSERT_EQ(responseBody(page("/hello.kvx?name=r")), "hello r");
  auto pids = [&] {
    std::string text = status();
    std::set<std::string> found;
    std::regex pid(R"("pid":(\d+))");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), pid); m != std::sregex_iterator(); ++m)
      found.insert((*m)[1]);
    return found;
  };
  std::set<std::string> before = pids();
  ASSERT_EQ(before.size(), 2u);
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < 60; ++i) (responseBody(get("/hello.kvx?name=r&")) == "hello r" ? answered : failed)++;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  writeFile(work.path / "home" / "korvexd.conf", "workers = 3\n");
  korvexd->signal(SIGHUP);
  for (std::thread &client : clients) client.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(answered, 240);
  std::set<std::string> after;
  for (int i = 0; i < 50; ++i) {
    after = pids();
    if (after.size() == 3 && std::none_of(after.begin(), after.end(), [&](auto &p) { return before.count(p); })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(after.size(), 3u) << status();
  for (const std::string &p : after) EXPECT_EQ(before.count(p), 0u) << p << " is an old worker";
  korvexd->collect(100);
  EXPECT_EQ(korvexd->errorText().find("starting another"), std::string::npos) << korvexd->errorText();
  // A file that does not read keeps the settings in force.
  writeFile(work.path / "home" / "korvexd.conf", "workers = many\n");
  korvexd->signal(SIGHUP);
  for (int i = 0; i < 20 && korvexd->errorText().find("stay as they were") == std::string::npos; ++i)
    korvexd->collect(100);
  EXPECT_NE(
      korvexd->errorText().find("the settings stay as they were: " + (work.path / "home" / "korvexd.conf").string() +
                                ":1: workers many is not a number from 1 to 256"),
      std::string::npos)
      << korvexd->errorText();
  EXPECT_EQ(responseBody(get("/hello.kvx?name=s&")), "hello s");
}

// An odbc.ini made after the start is read by the workers a reload starts:
// the guest book of a site that had no database before stores its entry.
TEST_F(Korvexd, AReloadReadsAnOdbcIniMadeAfterTheStart) {
  start({"--workers", "1"});
  writeFile(work.path / "home" / "odbc.ini",
            "[guests]\nDriver=SQLite3\nDatabase=" + (work.path / "home" / "guests.db").string() + "\n");
  writeFile(site / "book" / "korvex.ini", "datasource=guests\nwrite=1\n");
  writeFile(site / "book" / "sign.kvx", "<dbupdate>CREATE TABLE IF NOT EXISTS book (name TEXT)</dbupdate>"
                                        "<dbupdate>INSERT INTO book VALUES (<? ff.name hstv>)</dbupdate>"
                                        "<dbquery b>SELECT count(*) AS n FROM book<db row><? b.n></dbquery>");
  korvexd->signal(SIGHUP);
  std::string answer;
  for (int i = 0; i < 50 && responseBody(answer) != "1"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = get("/book/sign.kvx?name=ann");
  }
  EXPECT_EQ(responseBody(answer), "1") << answer << diagnosis();
}

// Settings that do not read stop korvexd before it listens.
TEST(KorvexdSettings, WrongSettingsAreRefusedWithTheirPlace) {
  TempDirectory work;
  struct Case {
    std::string file;
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string conf = (work.path / "korvexd.conf").string(), missing = (work.path / "site").string();
  const Case cases[] = {
      {"", {}, "korvexd: --docroot is missing"},
      {"", {"--docroot", "/srv", "--workers", "0"}, "korvexd: workers 0 is not a number from 1 to 256"},
      {"", {"--docroot", "/srv", "--timeout", "3"}, "korvexd: unknown argument --timeout"},
      {"", {"--docroot", "/srv", "--status"}, "korvexd: --status needs a value"},
      {"docroot = /srv\nworkers 3\n", {}, "korvexd: " + conf + ":2: not a setting: workers 3"},
      {"development = maybe\n",
       {"--docroot", "/srv"},
       "korvexd: " + conf + ":1: development takes on or off, not maybe"},
      {"home = /elsewhere\n", {"--docroot", "/srv"}, "korvexd: " + conf + ":1: home is set on the command line only"},
      {"", {"--docroot", missing}, "korvexd: the document root " + missing + " is not a directory"},
      {"docroot = " + missing + "\n", {}, "korvexd: the document root " + missing + " is not a directory"},
      {"", {"--docroot", conf}, "korvexd: the document root " + conf + " is not a directory"},
      {"", {"--docroot", work.path.string(), "--profile-slow", "0.5"},
       "korvexd: --profile-slow stores profiles beside the slow log: it needs --slowlog-timeout too"},
      {"profile-slow = soon\n", {"--docroot", work.path.string()},
       "korvexd: " + conf + ":1: profile-slow soon is not a number of seconds from 0 to 1000000"},
  };
  for (const Case &c : cases) {
    writeFile(conf, c.file);
    std::vector<std::string> arguments{"--home", work.path.string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess korvexd((binDirectory() / "korvexd").string(), arguments);
    EXPECT_EQ(korvexd.wait(), 2) << c.message;
    EXPECT_TRUE(korvexd.errorText().starts_with(c.message + "\n")) << korvexd.errorText();
  }
}

// An address another program listens on names the setting that chooses
// another: --listen for the pages, --status for the status endpoint.
TEST(KorvexdSettings, AnAddressInUseNamesTheSettingThatChoosesAnother) {
  TempDirectory work;
  TakenPort taken;
  const std::string address = "127.0.0.1:" + std::to_string(taken.port);
  const std::string own = "unix:" + (work.path / "korvexd.sock").string();
  struct Case {
    std::string listen, status, message;
  } cases[] = {
      {address, "", "korvexd: cannot listen on " + address + ": " + std::strerror(EADDRINUSE) +
                        "; choose another address with --listen\n"},
      {own, address, "korvexd: cannot listen on " + address + ": " + std::strerror(EADDRINUSE) +
                         "; choose another address with --status\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> arguments{"--home", work.path.string(), "--docroot", work.path.string(), "--listen",
                                       c.listen};
    if (!c.status.empty()) arguments.insert(arguments.end(), {"--status", c.status});
    ChildProcess korvexd((binDirectory() / "korvexd").string(), arguments);
    EXPECT_EQ(korvexd.wait(), 1) << korvexd.errorText();
    EXPECT_NE(korvexd.errorText().find(c.message), std::string::npos) << korvexd.errorText();
  }
}

// A visitor's session lives in a file every worker opens: successive
// requests land on different workers and count on, also when several
// clients share one session.
TEST_F(Korvexd, SessionsCountExactlyAcrossWorkers) {
  writeFile(site / "count.kvx", "<if !_sessioniOpen(ff.key, \"count\")><let se.n = 0>"
                                "<let created = _sessioniCreate(ff.key, \"count\")><else>"
                                "<let closing = _sessioniClose(\"count\")></if><let se.n = se.n + 1><? se.n>");
  start({"--workers", "4"});
  page("/count.kvx?key=warm");
  constexpr int kClients = 16, kIncrements = 200;
  std::vector<std::string> last(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kIncrements; ++i) last[c] = responseBody(get("/count.kvx?key=visitor" + std::to_string(c)));
    });
  for (std::thread &client : clients) client.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(last[c], std::to_string(kIncrements)) << "visitor " << c;
  std::string status = responseBody(httpGet(statusPort, "/status"));
  int served = 0;
  std::regex requests(R"("requests":(\d+))");
  for (auto m = std::sregex_iterator(status.begin(), status.end(), requests); m != std::sregex_iterator(); ++m)
    served += std::stoi((*m)[1]) > 0 ? 1 : 0;
  EXPECT_GT(served, 1) << "one worker served everything: " << status;

  // Eight clients on one session that exists already: each increment waits
  // for the one before.
  ASSERT_EQ(responseBody(get("/count.kvx?key=shared")), "1");
  constexpr int kSharing = 8;
  std::vector<std::vector<int>> seen(kSharing);
  clients.clear();
  for (int c = 0; c < kSharing; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kIncrements; ++i)
        seen[c].push_back(std::atoi(responseBody(get("/count.kvx?key=shared")).c_str()));
    });
  for (std::thread &client : clients) client.join();
  std::vector<int> all;
  for (const std::vector<int> &values : seen) all.insert(all.end(), values.begin(), values.end());
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kSharing * kIncrements);
  std::iota(expected.begin(), expected.end(), 2);
  EXPECT_EQ(all, expected) << "an increment was lost or counted twice";
}

// The STDOUT stream of the records in `bytes`, and whether END_REQUEST came.
std::pair<std::string, bool> stdoutOf(std::string_view bytes) {
  std::pair<std::string, bool> answer;
  fcgi::RecordDecoder decoder;
  fcgi::Record record;
  while (decoder.next(bytes, record) == fcgi::Decoded::Record) {
    if (record.type == fcgi::RecordType::STDOUT) answer.first += record.content;
    answer.second = answer.second || record.type == fcgi::RecordType::END_REQUEST;
  }
  return answer;
}

// A figure of /proc/PID/status, in kB.
long statusKilobytes(int pid, const std::string &field) {
  std::smatch match;
  std::string text = readFile("/proc/" + std::to_string(pid) + "/status");
  return std::regex_search(text, match, std::regex(field + R"(:\s+(\d+) kB)")) ? std::stol(match[1]) : -1;
}

// A page that prints 1 MB `times` times.
std::string megabytesPage(int times) {
  return "<let s = \"x\"><for i = 0, i < 20, i = i + 1><let s = s + s></for><for i = 0, i < " +
         std::to_string(times) + ", i = i + 1><? s></for>";
}

// nginx sends HEAD as it came: the page runs, and its head is the whole
// answer, from nginx and from the worker itself.
TEST_F(Korvexd, AHeadIsAnsweredWithTheHeadOfItsGet) {
  start();
  page("/hello.kvx?name=x");
  std::string head = httpExchange(port, "HEAD /hello.kvx?name=ann HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head << diagnosis();
  EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  int s = connectRaw();
  std::vector<std::pair<std::string, std::string>> pairs = helloParams();
  pairs[1].second = "HEAD";
  std::string request = beginRequest(1, false) + params(1, pairs);
  fcgi::appendStreamEnd(request, fcgi::RecordType::STDIN, 1);
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  auto [answer, ended] = stdoutOf(receiveAll(s));
  close(s);
  EXPECT_TRUE(answer.starts_with("Status: 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
  EXPECT_TRUE(ended);
}

// A web server that stops reading an answer: the worker's slot says busy
// while the answer waits, and within --request-timeout the request ends
// with its connection, the answer cut short. The site serves on.
TEST_F(Korvexd, APeerThatStopsReadingEndsItsRequestInTime) {
  writeFile(site / "long.kvx", megabytesPage(16));
  start({"--workers", "1", "--request-timeout", "2"});
  get("/long.kvx"); // compiles it
  page("/hello.kvx?name=x");
  int s = connectRaw();
  std::string request = beginRequest(1, false) + params(1, {{"SCRIPT_FILENAME", (site / "long.kvx").string()},
                                                            {"REQUEST_METHOD", "GET"},
                                                            {"REQUEST_URI", "/long.kvx?unread"}});
  fcgi::appendStreamEnd(request, fcgi::RecordType::STDIN, 1);
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  auto sent = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(); };
  awaitBusy(1);
  std::string seen;
  while (since() < 10 && (seen = status()).find("\"busy\":1,") != std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(since(), 1.5) << "the slot said idle while the answer waited: " << seen;
  EXPECT_LT(since(), 5) << seen << diagnosis();
  std::string got = receiveAll(s);
  close(s);
  EXPECT_LT(got.size(), 16u << 20);
  EXPECT_FALSE(stdoutOf(got).second) << "the whole answer came";
  EXPECT_EQ(responseBody(page("/hello.kvx?name=after")), "hello after") << diagnosis();
}

// A page printing 200 MB: the answer leaves as the page prints it, so that
// the worker holds no more of it than a few pieces while nginx relays it.
// Its resident size grows by less than 20 MB (counted from before the
// request: the sanitizers alone hold some 30 MB; a Release worker stays
// near 6 MB in all).
TEST_F(Korvexd, APagePrintingTwoHundredMegabytesKeepsItsWorkerSmall) {
  writeFile(site / "huge.kvx", megabytesPage(200));
  start({"--workers", "1"});
  get("/huge.kvx"); // compiles it
  page("/hello.kvx?name=x");
  std::istringstream children(
      readFile("/proc/" + std::to_string(korvexd->pid()) + "/task/" + std::to_string(korvexd->pid()) + "/children"));
  int worker = 0;
  ASSERT_TRUE(children >> worker);
  long before = statusKilobytes(worker, "VmRSS");
  // The peak so far goes: VmHWM counts from here.
  writeFile("/proc/" + std::to_string(worker) + "/clear_refs", "5");
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  timeval wait{30, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request = "GET /huge.kvx?run HTTP/1.0\r\n\r\n";
  send(c, request.data(), request.size(), MSG_NOSIGNAL);
  std::size_t received = 0;
  std::string head;
  char buffer[65536];
  for (ssize_t n; (n = recv(c, buffer, sizeof buffer, 0)) > 0;) {
    if (head.size() < 200) head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 200)));
    received += static_cast<std::size_t>(n);
  }
  close(c);
  std::size_t headLength = head.find("\r\n\r\n") + 4;
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head << diagnosis();
  EXPECT_EQ(received - headLength, 200u << 20);
  long peak = statusKilobytes(worker, "VmHWM");
  EXPECT_LT(peak - before, 20 * 1024) << "before " << before << " kB, peak " << peak << " kB";
}

} // namespace
