// korvexd behind a real nginx that runs the site file of deploy/ (its
// paths pointed at the test's own directory): pages, forms, static files,
// the server's own files refused, a worker killed and replaced, a stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "control/child_process.h"
#include "control/control_support.h"

namespace fs = std::filesystem;

namespace {

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class Korvexd : public ::testing::Test {
protected:
  TempDirectory work;
  fs::path site = work.path / "site", socket = work.path / "korvexd.sock";
  std::unique_ptr<ChildProcess> korvexd, nginx;
  unsigned short port = 0;

  unsigned short statusPort = 0;

  void SetUp() override {
    fs::permissions(work.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    writeFile(site / "hello.kvx", "hello <? ff.name>");
    writeFile(site / "file.txt", "served by nginx");
    writeFile(site / "secret.kvc", "icode");
    writeFile(site / "endless.kvx", "before\n<let n = 0><while true><let n = n + 1></while>");
    writeFile(work.path / "home" / "korvex.ini", "# the defaults\n");
  }
  // korvexd with these options beside its site's, and nginx in front.
  void start(std::vector<std::string> options = {"--workers", "2"}) {
    statusPort = freePort();
    std::vector<std::string> arguments{"--home", (work.path / "home").string(), "--docroot", site.string(),
                                       "--listen", "unix:" + socket.string(), "--status",
                                       "127.0.0.1:" + std::to_string(statusPort)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    korvexd = std::make_unique<ChildProcess>((binDirectory() / "korvexd").string(), arguments);
    std::optional<std::string> line = korvexd->readLine();
    ASSERT_EQ(line, "listening on unix:" + socket.string()) << korvexd->errorText();
    ASSERT_EQ(korvexd->readLine(), "status on 127.0.0.1:" + std::to_string(statusPort)) << korvexd->errorText();
    // nginx's workers run as www-data: the socket must let them in.
    fs::permissions(socket, fs::perms::all);
    port = freePort();
    std::ifstream deployed(fs::path(KORVEX_SOURCE_DIR) / "deploy" / "nginx-korvex.conf");
    std::stringstream text;
    text << deployed.rdbuf();
    std::string siteFile = replaced(replaced(replaced(text.str(), "unix:/run/korvexd/korvexd.sock", "unix:" + socket.string()),
                                             "/srv/korvex/site", site.string()),
                                    "listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
    writeFile(work.path / "nginx" / "site.conf", siteFile);
    fs::copy_file("/etc/nginx/fastcgi.conf", work.path / "nginx" / "fastcgi.conf");
    std::string n = (work.path / "nginx").string();
    writeFile(work.path / "nginx" / "nginx.conf",
              "worker_processes 1;\ndaemon off;\npid " + n + "/nginx.pid;\nerror_log " + n +
                  "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                  "  client_body_temp_path " + n + "/body;\n  fastcgi_temp_path " + n + "/fastcgi;\n  include site.conf;\n}\n");
    nginx = std::make_unique<ChildProcess>("/usr/sbin/nginx", std::vector<std::string>{"-c", n + "/nginx.conf", "-p", n});
    for (int i = 0; i < 100 && portIsFree(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(portIsFree(port)) << nginx->errorText();
  }
  void TearDown() override {
    if (nginx) {
      nginx->signal(SIGQUIT);
      nginx->wait();
    }
    if (korvexd) {
      korvexd->signal(SIGINT);
      korvexd->wait();
    }
  }
  std::string get(const std::string &path) { return httpGet(port, path); }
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
  std::string posted = httpExchange(port, "POST /hello.kvx HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                          "Content-Length: 8\r\n\r\nname=bob");
  EXPECT_EQ(responseBody(posted), "hello bob") << posted;
  EXPECT_EQ(responseBody(get("/file.txt")), "served by nginx");
  EXPECT_TRUE(get("/secret.kvc").starts_with("HTTP/1.1 403")) << get("/secret.kvc");
  EXPECT_TRUE(get("/none.kvx").starts_with("HTTP/1.1 404")) << get("/none.kvx");
}

// Bytes that break the protocol close their connection; the worker serves
// the next one.
TEST_F(Korvexd, AConnectionThatBreaksTheProtocolIsClosed) {
  start();
  for (const std::string &bad : {std::string("\x02\x01\x00\x01\x00\x08\x00\x00", 8), std::string(64, 'x'),
                                  std::string("\x01\x06\x00\x01\x00\x00\x00\x00", 8)}) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(send(s, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
    char buffer[64];
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), 0) << "the connection stays open";
    close(s);
  }
  EXPECT_EQ(responseBody(page("/hello.kvx?name=after")), "hello after");
}

TEST_F(Korvexd, AKilledWorkerIsReplacedAndTheOthersServeOn) {
  start();
  ASSERT_EQ(responseBody(page("/hello.kvx?name=x")), "hello x");
  // The workers are korvexd's children.
  std::string children = readFile("/proc/" + std::to_string(korvexd->pid()) + "/task/" +
                                  std::to_string(korvexd->pid()) + "/children");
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

// A request past --request-timeout ends its worker: the client gets nginx's
// error, the log names the request and where the page was, another worker
// takes the place, and the status endpoint counts it.
TEST_F(Korvexd, ARequestPastItsTimeEndsItsWorker) {
  start({"--workers", "1", "--request-timeout", "1"});
  get("/endless.kvx"); // compiles it
  auto sent = std::chrono::steady_clock::now();
  std::string answer = get("/endless.kvx?run");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502") || answer.starts_with("HTTP/1.1 504")) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
  for (int i = 0; i < 100 && korvexd->errorText().find("starting another") == std::string::npos; ++i)
    korvexd->collect(100);
  std::smatch match;
  const std::string &log = korvexd->errorText();
  EXPECT_TRUE(std::regex_search(log, match, std::regex(R"(the request /endless\.kvx\?run of worker \d+ ran past 1 s at \S+endless\.kvx 2/\d+)")))
      << log;
  EXPECT_EQ(responseBody(page("/hello.kvx?name=next")), "hello next");
  std::string status = responseBody(httpGet(statusPort, "/status"));
  // nginx may send a request its kept connection lost once more: at least one.
  EXPECT_TRUE(std::regex_search(status, std::regex(R"("timeouts":[1-9])"))) << status;
}

TEST_F(Korvexd, TheStatusEndpointShowsEveryWorker) {
  start({"--workers", "2", "--max-requests", "3"});
  for (int i = 0; i < 12; ++i) EXPECT_EQ(responseBody(page("/hello.kvx?name=" + std::to_string(i))), "hello " + std::to_string(i));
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

// HUP: new workers take new requests while the old ones finish theirs;
// no request fails.
TEST_F(Korvexd, AReloadReplacesTheWorkersWithoutFailingARequest) {
  start({"--workers", "2"});
  ASSERT_EQ(responseBody(page("/hello.kvx?name=r")), "hello r");
  auto pids = [&] {
    std::string status = responseBody(httpGet(statusPort, "/status"));
    std::set<std::string> found;
    std::regex pid(R"("pid":(\d+))");
    for (auto m = std::sregex_iterator(status.begin(), status.end(), pid); m != std::sregex_iterator(); ++m)
      found.insert((*m)[1]);
    return found;
  };
  std::set<std::string> before = pids();
  ASSERT_EQ(before.size(), 2u);
  std::atomic<int> answered{0}, failed{0};
  std::thread clients([&] {
    for (int i = 0; i < 60; ++i)
      (responseBody(get("/hello.kvx?name=r&")) == "hello r" ? answered : failed)++;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  korvexd->signal(SIGHUP);
  clients.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(answered, 60);
  std::set<std::string> after;
  for (int i = 0; i < 30; ++i) {
    after = pids();
    if (after.size() == 2 && std::none_of(after.begin(), after.end(), [&](auto &p) { return before.count(p); })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(after.size(), 2u);
  for (const std::string &p : after) EXPECT_EQ(before.count(p), 0u) << p << " is an old worker";
  korvexd->collect(100);
  EXPECT_EQ(korvexd->errorText().find("starting another"), std::string::npos) << korvexd->errorText();
}

// A visitor's session lives in a file every worker opens: successive
// requests land on different workers and count on.
TEST_F(Korvexd, SessionsCountExactlyAcrossWorkers) {
  writeFile(work.path / "home" / "korvex.ini", "sessiondir=" + (work.path / "sessions").string() + "\n");
  fs::create_directories(work.path / "sessions");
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
}

} // namespace
