// korvexd: pages served to a web server over FastCGI by a pool of worker
// processes. The master binds the socket, forks the workers and replaces
// those that die; it runs no page.
//
//   korvexd --docroot DIR [--home HOME] [--listen ADDRESS] [--workers N] [--max-requests N]
//           [--request-timeout S] [--status HOST:PORT] [--allow LIST] [--development]
//
// ADDRESS is unix:/path (the default kind: HOME/korvexd.sock) or HOST:PORT.
// TERM lets running requests finish, INT stops at once, HUP replaces the
// workers without failing a request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "core/posix_file.h"
#include "korvexd/fastcgi_worker.h"
#include "korvexd/scoreboard.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: korvexd --docroot DIR [--home HOME] [--listen unix:/path|HOST:PORT] [--workers N]\n"
    "               [--max-requests N] [--request-timeout S] [--status HOST:PORT] [--allow LIST]\n"
    "               [--development]\n";

struct Options {
  std::string home, docroot, listen, status;
  std::string allow = "127.0.0.1"; // TCP peers; a unix socket's file mode decides who connects
  int workers = 0;
  int maxRequests = 0;
  int requestTimeout = 60;
  bool development = false;
};

std::optional<int> number(const std::string &text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// The options, or the text to print before exiting with 2.
std::optional<std::string> parseOptions(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--development") {
      o.development = true;
      continue;
    }
    if (i + 1 >= argc) return "korvexd: " + name + " needs a value\n" + kUsage;
    std::string value = argv[++i];
    if (name == "--home") o.home = value;
    else if (name == "--docroot") o.docroot = value;
    else if (name == "--listen") o.listen = value;
    else if (name == "--status") o.status = value;
    else if (name == "--allow") o.allow = value;
    else if (name == "--workers" || name == "--max-requests" || name == "--request-timeout") {
      std::optional<int> n = number(value);
      if (!n) return "korvexd: " + name + " " + value + " is not a positive number\n";
      (name == "--workers" ? o.workers : name == "--max-requests" ? o.maxRequests : o.requestTimeout) = *n;
    } else {
      return "korvexd: unknown argument " + name + "\n" + kUsage;
    }
  }
  if (o.docroot.empty()) return std::string("korvexd: --docroot is missing\n") + kUsage;
  return std::nullopt;
}

// The bound and listening socket and its real address; -1 with the reason
// printed.
int listenOn(const std::string &address, std::string &shown) {
  int s = -1;
  if (address.starts_with("unix:")) {
    std::string path = address.substr(5);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) {
      std::fprintf(stderr, "korvexd: %s is not a usable socket path\n", path.c_str());
      return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    // A socket file left by an earlier run goes; any other file stays.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || chmod(path.c_str(), 0660) != 0) {
      std::fprintf(stderr, "korvexd: cannot listen on %s: %s\n", address.c_str(), std::strerror(errno));
      if (s >= 0) close(s);
      return -1;
    }
    shown = address;
  } else {
    std::size_t colon = address.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::optional<int> port = colon == std::string::npos ? std::nullopt : number(address.substr(colon + 1));
    bool any = colon != std::string::npos && address.substr(colon + 1) == "0";
    if ((!port && !any) || inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr) != 1 ||
        (port && *port > 65535)) {
      std::fprintf(stderr, "korvexd: %s is neither unix:/path nor HOST:PORT\n", address.c_str());
      return -1;
    }
    a.sin_port = htons(static_cast<std::uint16_t>(port.value_or(0)));
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
      std::fprintf(stderr, "korvexd: cannot listen on %s: %s\n", address.c_str(), std::strerror(errno));
      if (s >= 0) close(s);
      return -1;
    }
    shown = address.substr(0, colon) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (listen(s, 1024) != 0) {
    std::fprintf(stderr, "korvexd: cannot listen on %s: %s\n", address.c_str(), std::strerror(errno));
    close(s);
    return -1;
  }
  return s;
}

// The status endpoint: GET /status answered by the master with what the
// scoreboard says, also while every worker is busy.
struct Totals {
  std::uint64_t restarts = 0, timeouts = 0;
};

std::string statusJson(const Scoreboard &board, const Totals &totals) {
  nlohmann::json workers = nlohmann::json::array();
  int busy = 0, idle = 0;
  double now = monotonicSeconds();
  for (std::size_t i = 0; i < board.count; ++i) {
    const WorkerSlot &slot = board.slots[i];
    auto state = static_cast<WorkerState>(slot.state.load());
    if (state == WorkerState::Free) continue;
    bool running = state == WorkerState::Busy;
    (running ? busy : idle) += 1;
    double started = slot.startedAt;
    workers.push_back({{"pid", slot.pid.load()},
                       {"state", running ? "busy" : "idle"},
                       {"requests", slot.requests.load()},
                       {"uri", running ? std::string(slot.uri) : std::string()},
                       {"seconds", running && started > 0 ? now - started : 0.0}});
  }
  nlohmann::json status = {{"accepted", board.accepted->load()}, {"busy", busy},          {"idle", idle},
                           {"restarts", totals.restarts},       {"timeouts", totals.timeouts}, {"slow_requests", 0},
                           {"workers", workers}};
  return status.dump();
}

void answerStatus(int statusSocket, const Scoreboard &board, const Totals &totals) {
  for (;;) {
    int client = accept4(statusSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    timeval wait{1, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char head[1024];
    ssize_t n = recv(client, head, sizeof head - 1, 0);
    std::string_view line(head, n > 0 ? static_cast<std::size_t>(n) : 0);
    bool status = line.starts_with("GET /status ") || line.starts_with("GET /status?");
    std::string body = status ? statusJson(board, totals) : "not found\n";
    std::string answer = std::string(status ? "HTTP/1.0 200 OK" : "HTTP/1.0 404 Not Found") +
                         "\r\nContent-Type: " + (status ? "application/json" : "text/plain") +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    writeAll(client, answer.data(), answer.size());
    close(client);
  }
}

std::atomic<bool> stopGracefully{false};
std::atomic<bool> stopAtOnce{false};

std::atomic<bool> reloadRequested{false};

extern "C" void onTerm(int) { stopGracefully = true; }
extern "C" void onInt(int) { stopAtOnce = true; }
extern "C" void onHup(int) { reloadRequested = true; }

void handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

WorkerSlot *ownSlot = nullptr;
extern "C" void onPositionAsked(int) {
  if (ownSlot) notePagePosition(*ownSlot);
}

pid_t startWorker(int listenSocket, const WorkerSettings &settings, WorkerSlot &slot, Scoreboard &board) {
  pid_t master = getpid();
  slot.requests = 0;
  slot.startedAt = 0;
  slot.state = static_cast<int>(WorkerState::Idle);
  pid_t pid = fork();
  if (pid != 0) {
    slot.pid = pid;
    return pid;
  }
  // The worker: TERM ends it once its request is answered, INT at once; a
  // master that is gone, however it went, ends its workers too. USR2 asks
  // where its page is.
  handle(SIGTERM, onTerm);
  signal(SIGINT, SIG_DFL);
  ownSlot = &slot;
  handle(SIGUSR2, onPositionAsked);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != master) _exit(0);
  // Workers recycled after a number of requests do not all restart at once.
  WorkerSettings mine = settings;
  if (mine.maxRequests) mine.maxRequests += static_cast<std::uint64_t>(getpid()) % (mine.maxRequests / 10 + 1);
  runWorker(listenSocket, mine, slot, board, stopGracefully);
  std::fflush(nullptr);
  _exit(0);
}

std::string howItEnded(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  if (std::optional<std::string> problem = parseOptions(argc, argv, o)) {
    std::fputs(problem->c_str(), stderr);
    return 2;
  }
  fs::path home = o.home.empty() ? fs::path(argv[0]).parent_path() : fs::path(o.home);
  home = fs::absolute(home).lexically_normal();
  if (o.listen.empty()) o.listen = "unix:" + (home / "korvexd.sock").string();
  if (o.workers == 0) o.workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  fs::path odbcIni = home / "odbc.ini";
  std::error_code ignored;
  if (!std::getenv("ODBCINI") && fs::is_regular_file(odbcIni, ignored)) setenv("ODBCINI", odbcIni.c_str(), 0);

  WorkerSettings settings;
  settings.site = {(home / "korvexd").string(), fs::absolute(o.docroot).lexically_normal().string(), o.development};
  settings.maxRequests = static_cast<std::uint64_t>(o.maxRequests);
  if (!o.listen.starts_with("unix:")) settings.allow = o.allow;
  std::string shown;
  int listenSocket = listenOn(o.listen, shown);
  if (listenSocket < 0) return 1;
  int statusSocket = -1;
  std::string statusShown;
  if (!o.status.empty()) {
    if (o.status.starts_with("unix:") || (statusSocket = listenOn(o.status, statusShown)) < 0) {
      if (o.status.starts_with("unix:")) std::fprintf(stderr, "korvexd: --status takes HOST:PORT\n");
      return 1;
    }
    fcntl(statusSocket, F_SETFL, O_NONBLOCK);
  }
  std::printf("listening on %s\n", shown.c_str());
  if (statusSocket >= 0) std::printf("status on %s\n", statusShown.c_str());
  std::fflush(stdout);
  // Twice the workers: during a reload the new ones start before the old
  // ones have finished.
  Scoreboard board = makeScoreboard(2 * static_cast<std::size_t>(o.workers));
  if (!board.slots) {
    std::fprintf(stderr, "korvexd: no memory for the scoreboard\n");
    return 1;
  }
  Totals totals;

  handle(SIGTERM, onTerm);
  handle(SIGINT, onInt);
  handle(SIGHUP, onHup);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, SIG_IGN); // the logs are standard error: nothing to reopen
  struct Running {
    std::size_t slot;
    double started;        // monotonic seconds
    double killAt = 0;     // a worker ended for its time: SIGKILL then
    bool retiring = false; // a reload replaced it: it ends after its request
  };
  std::map<pid_t, Running> workers;
  auto startInFreeSlot = [&] {
    for (std::size_t i = 0; i < board.count; ++i)
      if (board.slots[i].state == static_cast<int>(WorkerState::Free)) {
        workers[startWorker(listenSocket, settings, board.slots[i], board)] = {i, monotonicSeconds()};
        return;
      }
  };
  for (int i = 0; i < o.workers; ++i) startInFreeSlot();
  double backoff = 0;
  while (!stopGracefully && !stopAtOnce) {
    if (reloadRequested.exchange(false)) {
      // New workers take new requests while the old ones finish theirs.
      std::vector<pid_t> old;
      for (auto &[pid, w] : workers)
        if (!w.retiring) old.push_back(pid);
      for (pid_t pid : old) {
        workers[pid].retiring = true;
        startInFreeSlot();
        kill(pid, SIGTERM);
      }
    }
    if (statusSocket >= 0) answerStatus(statusSocket, board, totals);
    double now = monotonicSeconds();
    for (auto &[pid, w] : workers) {
      WorkerSlot &slot = board.slots[w.slot];
      double started = slot.startedAt;
      if (w.killAt == 0 && slot.state == static_cast<int>(WorkerState::Busy) && started > 0 &&
          now - started > o.requestTimeout) {
        kill(pid, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::fprintf(stderr, "korvexd: the request %s of worker %d ran past %d s at %s; ending the worker\n", slot.uri,
                     static_cast<int>(pid), o.requestTimeout, slot.position[0] ? slot.position : "(no page position)");
        kill(pid, SIGTERM);
        w.killAt = now + 1;
        ++totals.timeouts;
      } else if (w.killAt > 0 && now > w.killAt) {
        kill(pid, SIGKILL);
      }
    }
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto found = workers.find(pid);
    if (found == workers.end()) continue;
    Running ended = found->second;
    workers.erase(found);
    board.slots[ended.slot].state = static_cast<int>(WorkerState::Free);
    // A worker a reload replaced has its successor already.
    if (ended.retiring) {
      if (!WIFEXITED(status))
        std::fprintf(stderr, "korvexd: replaced worker %d %s\n", static_cast<int>(pid), howItEnded(status).c_str());
      continue;
    }
    bool recycled = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !ended.killAt;
    // A worker that dies right after its start waits longer each time in a
    // row, so that a broken setup does not fork in a loop.
    bool early = !recycled && now - ended.started < 1;
    backoff = early ? std::min(std::max(backoff * 2, 0.1), 5.0) : 0;
    if (!recycled) {
      std::fprintf(stderr, "korvexd: worker %d %s; starting another\n", static_cast<int>(pid), howItEnded(status).c_str());
      ++totals.restarts;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(backoff));
    if (!stopGracefully && !stopAtOnce) startInFreeSlot();
  }
  for (const auto &[pid, w] : workers) kill(pid, stopAtOnce ? SIGKILL : SIGTERM);
  for (const auto &[pid, w] : workers) waitpid(pid, nullptr, 0);
  if (statusSocket >= 0) close(statusSocket);
  close(listenSocket);
  if (o.listen.starts_with("unix:")) unlink(o.listen.substr(5).c_str());
  return 0;
}
