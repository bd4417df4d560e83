// korvexd: pages served to a web server over FastCGI by a pool of worker
// processes. The master binds the socket, forks the workers and replaces
// those that die; it runs no page.
//
//   korvexd --docroot DIR [--home HOME] [--listen ADDRESS] [--workers N] [--development]
//
// ADDRESS is unix:/path (the default kind: HOME/korvexd.sock) or HOST:PORT.
// TERM lets running requests finish, INT stops at once.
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

#include "korvexd/fastcgi_worker.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: korvexd --docroot DIR [--home HOME] [--listen unix:/path|HOST:PORT] [--workers N] [--development]\n";

struct Options {
  std::string home, docroot, listen;
  int workers = 0;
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
    else if (name == "--workers") {
      std::optional<int> n = number(value);
      if (!n) return "korvexd: --workers " + value + " is not a positive number\n";
      o.workers = *n;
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

std::atomic<bool> stopGracefully{false};
std::atomic<bool> stopAtOnce{false};

extern "C" void onTerm(int) { stopGracefully = true; }
extern "C" void onInt(int) { stopAtOnce = true; }

void handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

pid_t startWorker(int listenSocket, const WorkerSettings &settings) {
  pid_t master = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The worker: TERM ends it once its request is answered, INT at once; a
  // master that is gone, however it went, ends its workers too.
  handle(SIGTERM, onTerm);
  signal(SIGINT, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != master) _exit(0);
  runWorker(listenSocket, settings, stopGracefully);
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
  std::string shown;
  int listenSocket = listenOn(o.listen, shown);
  if (listenSocket < 0) return 1;
  std::printf("listening on %s\n", shown.c_str());
  std::fflush(stdout);

  handle(SIGTERM, onTerm);
  handle(SIGINT, onInt);
  signal(SIGPIPE, SIG_IGN);
  std::map<pid_t, std::chrono::steady_clock::time_point> workers;
  auto now = [] { return std::chrono::steady_clock::now(); };
  for (int i = 0; i < o.workers; ++i) workers[startWorker(listenSocket, settings)] = now();
  std::chrono::milliseconds backoff{0};
  while (!stopGracefully && !stopAtOnce) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto started = workers.find(pid);
    if (started == workers.end()) continue;
    // A worker that dies right after its start waits longer each time in a
    // row, so that a broken setup does not fork in a loop.
    bool early = now() - started->second < std::chrono::seconds(1);
    backoff = early ? std::min(std::max(backoff * 2, std::chrono::milliseconds(100)), std::chrono::milliseconds(5000))
                    : std::chrono::milliseconds(0);
    std::fprintf(stderr, "korvexd: worker %d %s; starting another\n", static_cast<int>(pid), howItEnded(status).c_str());
    workers.erase(started);
    std::this_thread::sleep_for(backoff);
    if (!stopGracefully && !stopAtOnce) workers[startWorker(listenSocket, settings)] = now();
  }
  for (const auto &[pid, started] : workers) kill(pid, stopAtOnce ? SIGKILL : SIGTERM);
  for (const auto &[pid, started] : workers) waitpid(pid, nullptr, 0);
  close(listenSocket);
  if (o.listen.starts_with("unix:")) unlink(o.listen.substr(5).c_str());
  return 0;
}
