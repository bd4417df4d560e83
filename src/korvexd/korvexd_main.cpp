// korvexd: pages served to a web server over FastCGI by a pool of worker
// processes. The master binds the socket, forks the workers and replaces
// those that die; it runs no page.
//
//   korvexd --docroot DIR [--home HOME] [--listen ADDRESS] [--workers N] [--max-requests N]
//           [--request-timeout S] [--graceful-timeout S] [--slowlog-timeout S] [--slowlog FILE]
//           [--max-body-size MB] [--status HOST:PORT] [--allow LIST] [--trust-remote-user]
//           [--development]
//
// ADDRESS is unix:/path (the default kind: HOME/korvexd.sock) or HOST:PORT.
// The same settings may stand in HOME/korvexd.conf ("workers = 4"); the
// command line wins. TERM lets running requests finish, INT stops at once,
// HUP re-reads the settings and replaces the workers without failing a
// request, USR1 reopens the slow log.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>

#include "core/posix_file.h"
#include "core/system_paths.h"
#include "core/system_random.h"
#include "korvexd/fastcgi_worker.h"
#include "korvexd/handoff.h"
#include "korvexd/scoreboard.h"
#include "korvexd/status_endpoint.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: korvexd --docroot DIR [--home HOME] [--listen unix:/path|HOST:PORT] [--workers N]\n"
    "               [--max-requests N] [--request-timeout S] [--graceful-timeout S]\n"
    "               [--slowlog-timeout S] [--slowlog FILE] [--max-body-size MB]\n"
    "               [--status HOST:PORT] [--allow LIST] [--trust-remote-user] [--development]\n";

// The scoreboard has room for twice this many: during a reload the new
// workers start before the old ones have finished.
constexpr int kMaxWorkers = 256;

struct Options {
  std::string home, docroot, listen, status, slowlog;
  std::string allow = "127.0.0.1"; // TCP and status peers; a unix socket's file mode decides who connects
  int workers = 0;                 // 0: one per processor
  int maxRequests = 0;             // 0: never recycled
  int requestTimeout = 60;
  int gracefulTimeout = 30;
  int slowlogTimeout = 0; // 0: no slow log
  int maxBodySize = 100;  // megabytes
  bool trustRemoteUser = false; // the web server authenticates: its REMOTE_USER is the user
  bool development = false;
};

// Every setting, by the name it has on the command line (after "--") and in
// the settings file.
using Field = std::variant<std::string Options::*, int Options::*, bool Options::*>;
struct Setting {
  std::string_view name;
  Field field;
  int limit = 0; // numbers: the largest allowed
};
constexpr int kNoLimit = 1 << 30;
const Setting kSettings[] = {
    {"home", &Options::home},
    {"docroot", &Options::docroot},
    {"listen", &Options::listen},
    {"status", &Options::status},
    {"allow", &Options::allow},
    {"slowlog", &Options::slowlog},
    {"workers", &Options::workers, kMaxWorkers},
    {"max-requests", &Options::maxRequests, kNoLimit},
    {"request-timeout", &Options::requestTimeout, kNoLimit},
    {"graceful-timeout", &Options::gracefulTimeout, kNoLimit},
    {"slowlog-timeout", &Options::slowlogTimeout, kNoLimit},
    {"max-body-size", &Options::maxBodySize, 1 << 20},
    {"trust-remote-user", &Options::trustRemoteUser},
    {"development", &Options::development},
};

const Setting *findSetting(std::string_view name) {
  for (const Setting &s : kSettings)
    if (s.name == name) return &s;
  return nullptr;
}

// Sets one setting from its text; the complaint when the text does not fit.
std::optional<std::string> assign(Options &o, const Setting &s, const std::string &text) {
  if (auto text_ = std::get_if<std::string Options::*>(&s.field)) {
    o.*(*text_) = text;
  } else if (auto flag = std::get_if<bool Options::*>(&s.field)) {
    bool on = text == "on" || text == "yes" || text == "true" || text == "1";
    if (!on && text != "off" && text != "no" && text != "false" && text != "0")
      return std::string(s.name) + " takes on or off, not " + text;
    o.*(*flag) = on;
  } else {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > s.limit)
      return std::string(s.name) + " " + text + " is not a number from 1 to " + std::to_string(s.limit);
    o.*std::get<int Options::*>(s.field) = value;
  }
  return std::nullopt;
}

// The settings the command line gives, in its order; the text to print
// before exiting with 2 when it is wrong.
using Given = std::vector<std::pair<const Setting *, std::string>>;
std::optional<std::string> parseCommandLine(int argc, char **argv, Given &given) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    const Setting *s = argument.starts_with("--") ? findSetting(argument.substr(2)) : nullptr;
    if (!s) return "korvexd: unknown argument " + std::string(argument) + "\n" + kUsage;
    if (std::holds_alternative<bool Options::*>(s->field)) {
      given.emplace_back(s, "on");
      continue;
    }
    if (i + 1 >= argc) return "korvexd: " + std::string(argument) + " needs a value\n" + kUsage;
    given.emplace_back(s, argv[++i]);
  }
  return std::nullopt;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// HOME/korvexd.conf: "name = value" lines, "#" comments. A missing file is
// no error; a line that is not a setting is.
std::optional<std::string> readSettingsFile(const fs::path &file, Options &o) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string text = trimmed(line);
    if (text.empty() || text.front() == '#') continue;
    std::size_t equals = text.find('=');
    const Setting *s = equals == std::string::npos ? nullptr : findSetting(trimmed(text.substr(0, equals)));
    std::string where = file.string() + ":" + std::to_string(number) + ": ";
    if (!s) return where + "not a setting: " + text;
    if (s->name == "home") return where + "home is set on the command line only";
    if (std::optional<std::string> complaint = assign(o, *s, trimmed(text.substr(equals + 1)))) return where + *complaint;
  }
  return std::nullopt;
}

// The settings: the defaults, then the file in HOME, then the command line.
std::optional<std::string> loadOptions(const Given &given, const char *program, Options &o) {
  o = Options{};
  for (const auto &[s, value] : given)
    if (s->name == "home") o.home = value;
  fs::path home = o.home.empty() ? fs::path(program).parent_path() : fs::path(o.home);
  o.home = fs::absolute(home).lexically_normal().string();
  if (std::optional<std::string> problem = readSettingsFile(fs::path(o.home) / "korvexd.conf", o)) return problem;
  for (const auto &[s, value] : given)
    if (std::optional<std::string> complaint = assign(o, *s, value)) return *complaint;
  if (o.docroot.empty()) return std::string("--docroot is missing\n") + kUsage;
  if (o.listen.empty()) o.listen = "unix:" + (fs::path(o.home) / "korvexd.sock").string();
  if (o.slowlog.empty()) o.slowlog = (fs::path(o.home) / "korvexd-slow.log").string();
  if (o.workers == 0) o.workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 256u));
  return std::nullopt;
}

std::optional<int> number(const std::string &text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

WorkerSettings workerSettings(const Options &o) {
  WorkerSettings settings;
  settings.site = {(fs::path(o.home) / "korvexd").string(), fs::absolute(o.docroot).lexically_normal().string(),
                   o.development, o.trustRemoteUser};
  settings.maxRequests = static_cast<std::uint64_t>(o.maxRequests);
  settings.writeTimeoutSeconds = o.requestTimeout;
  if (!o.listen.starts_with("unix:")) settings.allow = o.allow;
  settings.body.total = static_cast<std::uint64_t>(o.maxBodySize) * 1024 * 1024;
  settings.body.spillDirectory = systemTempDirectory();
  return settings;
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
std::atomic<bool> reloadRequested{false};
std::atomic<bool> reopenRequested{false};

extern "C" void onTerm(int) { stopGracefully = true; }
extern "C" void onInt(int) { stopAtOnce = true; }
extern "C" void onHup(int) { reloadRequested = true; }
extern "C" void onUsr1(int) { reopenRequested = true; }

// Interrupted calls go on, except those that wait (poll, sleeps): they
// return, and the loops look at the flags.
void handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

WorkerSlot *ownSlot = nullptr;
extern "C" void onPositionAsked(int) {
  if (ownSlot) notePagePosition(*ownSlot);
}

// Forks a worker into `slot`; its pid and the master's end of its channel,
// or -1. The worker closes `inherited`, the descriptors only the master
// uses.
pid_t startWorker(int listenSocket, const WorkerSettings &settings, WorkerSlot &slot, Scoreboard &board,
                  const std::vector<int> &inherited, int &control) {
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
    std::fprintf(stderr, "korvexd: cannot start a worker: %s\n", std::strerror(errno));
    return -1;
  }
  pid_t master = getpid();
  slot.requests = 0;
  slot.startedAt = 0;
  setState(slot, WorkerState::Idle);
  pid_t pid = fork();
  if (pid != 0) {
    close(channel[1]);
    if (pid < 0) {
      close(channel[0]);
      setState(slot, WorkerState::Free);
      return -1;
    }
    fcntl(channel[0], F_SETFL, O_NONBLOCK);
    control = channel[0];
    slot.pid = pid;
    return pid;
  }
  // The worker: TERM ends it once its request is answered, INT at once; a
  // master that is gone, however it went, ends its workers too. USR2 asks
  // where its page is.
  close(channel[0]);
  for (int fd : inherited) close(fd);
  handle(SIGTERM, onTerm);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
  ownSlot = &slot;
  handle(SIGUSR2, onPositionAsked);
  // KILL, not TERM: a worker inside an endless page never looks at its flag.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != master) _exit(0);
  // A fork copies the generator's state: each worker draws its own numbers.
  seedRandomFromSystem();
  // Workers recycled after a number of requests do not all restart at once.
  WorkerSettings mine = settings;
  if (mine.maxRequests) mine.maxRequests += static_cast<std::uint64_t>(getpid()) % (mine.maxRequests / 10 + 1);
  runWorker(listenSocket, channel[1], mine, slot, board, stopGracefully);
  std::fflush(nullptr);
  _exit(0);
}

// Where a running worker's page is, asked by signal: its calls, innermost
// first; empty when it did not answer in time.
std::string askTrace(pid_t pid, WorkerSlot &slot) {
  unsigned before = slot.traceWritten;
  if (kill(pid, SIGUSR2) != 0) return {};
  for (int i = 0; i < 100 && slot.traceWritten == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return slot.traceWritten == before ? std::string() : std::string(slot.trace);
}

std::string howItEnded(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

// The slow log: one entry a request that ran past --slowlog-timeout, each
// written with one append.
class SlowLog {
public:
  // A log that cannot be opened keeps the file it had.
  void open(const std::string &path) {
    int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (file < 0) {
      std::fprintf(stderr, "korvexd: cannot open the slow log %s: %s\n", path.c_str(), std::strerror(errno));
      return;
    }
    if (file_ >= 0) ::close(file_);
    file_ = file;
  }
  void write(pid_t pid, const char *uri, double seconds, const std::string &trace) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime_r(&now, &local));
    char head[700];
    std::snprintf(head, sizeof head, "[%s] worker %d, request %s, running %.1f s:\n", stamp, static_cast<int>(pid), uri,
                  seconds);
    std::string entry = head + (trace.empty() ? std::string("(no page position)\n") : trace) + "\n";
    if (file_ >= 0) writeAll(file_, entry.data(), entry.size());
  }

private:
  int file_ = -1; // kept until the master exits

};

// The kept connections the master holds while no worker needs them: each
// goes to an idle worker once a request comes on it, and is closed once the
// web server closes it.
struct Parking {
  std::vector<int> idle;    // watched for a request or the web server's close
  std::vector<int> waiting; // a request came: for the next idle worker
};

// The connections a worker handed over on its channel; true when it said
// it is done with a request.
bool takeParked(int control, Parking &parking) {
  int connection;
  bool ready = false;
  while (std::optional<Handoff> message = receiveHandoff(control, connection)) {
    ready = ready || *message == Handoff::Ready;
    if (*message == Handoff::Parked && connection >= 0) parking.idle.push_back(connection);
    else if (connection >= 0) close(connection);
  }
  return ready;
}

// After a poll of parking.idle (results in `ready`, in the same order).
void sortParked(Parking &parking, const pollfd *ready) {
  std::vector<int> still;
  for (std::size_t i = 0; i < parking.idle.size(); ++i) {
    int connection = parking.idle[i];
    char byte;
    ssize_t n = ready[i].revents ? recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT) : -1;
    if (n > 0) parking.waiting.push_back(connection);
    else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) close(connection);
    else still.push_back(connection);
  }
  parking.idle = std::move(still);
}

} // namespace

int main(int argc, char **argv) {
  seedRandomFromSystem();
  Given given;
  Options o;
  std::optional<std::string> problem = parseCommandLine(argc, argv, given);
  if (!problem) problem = loadOptions(given, argv[0], o);
  if (problem) {
    std::fprintf(stderr, "%s%s%s", problem->starts_with("korvexd: ") ? "" : "korvexd: ", problem->c_str(),
                 problem->ends_with('\n') ? "" : "\n");
    return 2;
  }
  fs::path odbcIni = fs::path(o.home) / "odbc.ini";
  std::error_code ignored;
  if (!std::getenv("ODBCINI") && fs::is_regular_file(odbcIni, ignored)) setenv("ODBCINI", odbcIni.c_str(), 0);

  WorkerSettings settings = workerSettings(o);
  std::string shown;
  int listenSocket = listenOn(o.listen, shown);
  if (listenSocket < 0) return 1;
  // Every worker waits for the socket to be readable and then accepts: the
  // one that loses the race must not block in accept.
  fcntl(listenSocket, F_SETFL, O_NONBLOCK);
  std::unique_ptr<StatusEndpoint> statusEndpoint;
  std::string statusShown;
  if (!o.status.empty()) {
    int statusSocket = -1;
    if (o.status.starts_with("unix:") || (statusSocket = listenOn(o.status, statusShown)) < 0) {
      if (o.status.starts_with("unix:")) std::fprintf(stderr, "korvexd: --status takes HOST:PORT\n");
      return 1;
    }
    fcntl(statusSocket, F_SETFL, O_NONBLOCK);
    statusEndpoint = std::make_unique<StatusEndpoint>(statusSocket);
  }
  std::printf("listening on %s\n", shown.c_str());
  if (statusEndpoint) std::printf("status on %s\n", statusShown.c_str());
  std::fflush(stdout);
  Scoreboard board = makeScoreboard(2 * kMaxWorkers);
  if (!board.slots) {
    std::fprintf(stderr, "korvexd: no memory for the scoreboard\n");
    return 1;
  }
  StatusTotals totals;
  SlowLog slowLog;
  if (o.slowlogTimeout) slowLog.open(o.slowlog);

  handle(SIGTERM, onTerm);
  handle(SIGINT, onInt);
  handle(SIGHUP, onHup);
  handle(SIGUSR1, onUsr1);
  signal(SIGPIPE, SIG_IGN);
  struct Running {
    std::size_t slot;
    int control;               // the master's end of its channel
    double started;            // monotonic seconds
    double killAt = 0;         // a worker being ended: SIGKILL then
    double retiredAt = 0;      // a reload replaced it: it ends after its request
    double slowLoggedFor = 0;  // the start of the request last written to the slow log
  };
  std::map<pid_t, Running> workers;
  Parking parking;
  auto startInFreeSlot = [&] {
    std::vector<int> inherited = parking.idle;
    inherited.insert(inherited.end(), parking.waiting.begin(), parking.waiting.end());
    for (const auto &[pid, w] : workers) inherited.push_back(w.control);
    if (statusEndpoint)
      for (int fd : statusEndpoint->descriptors()) inherited.push_back(fd);
    for (std::size_t i = 0; i < board.count; ++i)
      if (stateOf(board.slots[i]) == WorkerState::Free) {
        int control = -1;
        pid_t pid = startWorker(listenSocket, settings, board.slots[i], board, inherited, control);
        if (pid > 0) workers[pid] = {i, control, monotonicSeconds()};
        return;
      }
  };
  // Workers that said they are done with a request since the last round.
  std::vector<pid_t> ready;
  // Hands each connection with a request waiting to a free worker, or else
  // to one that has just finished a request (it takes it next).
  auto handOut = [&] {
    std::vector<int> left;
    for (int connection : parking.waiting) {
      bool handed = false;
      for (auto &[pid, w] : workers) {
        WorkerSlot &slot = board.slots[w.slot];
        if (handed || w.retiredAt || !moveState(slot, WorkerState::Idle, WorkerState::Assigned)) continue;
        handed = sendHandoff(w.control, Handoff::Connection, connection);
        if (!handed) moveState(slot, WorkerState::Assigned, WorkerState::Idle);
      }
      while (!handed && !ready.empty()) {
        auto found = workers.find(ready.back());
        ready.pop_back();
        if (found != workers.end() && !found->second.retiredAt)
          handed = sendHandoff(found->second.control, Handoff::Connection, connection);
      }
      if (handed) close(connection);
      else left.push_back(connection);
    }
    parking.waiting = std::move(left);
    ready.clear();
    *board.waiting = static_cast<int>(parking.waiting.size());
  };
  for (int i = 0; i < o.workers; ++i) startInFreeSlot();
  double backoff = 0;
  double restartAt = 0;    // when the workers that died may be replaced
  int replacements = 0;    // how many are due
  double stopDeadline = 0; // set once a graceful stop has told the workers
  // Nothing a request, a peer or a status client sends ends the master: what
  // throws is logged and the loop goes on.
  while (!stopAtOnce && !(stopGracefully && workers.empty())) try {
    double now = monotonicSeconds();
    if (stopGracefully && stopDeadline == 0) {
      // Running requests finish; idle workers end at once.
      for (const auto &[pid, w] : workers) kill(pid, SIGTERM);
      stopDeadline = now + o.gracefulTimeout;
    }
    if (stopDeadline > 0 && now > stopDeadline) {
      for (const auto &[pid, w] : workers) {
        std::fprintf(stderr, "korvexd: worker %d still running at the end of the graceful stop; killed\n",
                     static_cast<int>(pid));
        kill(pid, SIGKILL);
      }
      stopDeadline = now + 3600;
    }
    if (reopenRequested.exchange(false) && o.slowlogTimeout) slowLog.open(o.slowlog);
    if (reloadRequested.exchange(false) && !stopGracefully) {
      Options next;
      if (std::optional<std::string> wrong = loadOptions(given, argv[0], next)) {
        std::fprintf(stderr, "korvexd: the settings stay as they were: %s\n", wrong->c_str());
      } else {
        if (next.listen != o.listen || next.status != o.status)
          std::fprintf(stderr, "korvexd: listen and status change only with a restart\n");
        next.listen = o.listen;
        next.status = o.status;
        o = next;
        settings = workerSettings(o);
        if (o.slowlogTimeout) slowLog.open(o.slowlog);
        // New workers take new requests while the old ones finish theirs.
        for (auto &[pid, w] : workers)
          if (!w.retiredAt) {
            w.retiredAt = now;
            kill(pid, SIGTERM);
          }
        for (int i = 0; i < o.workers; ++i) startInFreeSlot();
      }
    }
    for (auto &[pid, w] : workers) {
      WorkerSlot &slot = board.slots[w.slot];
      double started = slot.startedAt;
      bool busy = stateOf(slot) == WorkerState::Busy && started > 0;
      if (w.killAt > 0) {
        if (now > w.killAt) kill(pid, SIGKILL);
      } else if (busy && now - started > o.requestTimeout) {
        std::string trace = askTrace(pid, slot);
        std::string at = trace.empty() ? "(no page position)" : trace.substr(0, trace.find('\n'));
        std::fprintf(stderr, "korvexd: the request %s of worker %d ran past %d s at %s; ending the worker\n", slot.uri,
                     static_cast<int>(pid), o.requestTimeout, at.c_str());
        kill(pid, SIGTERM);
        w.killAt = now + 1;
        ++totals.timeouts;
      } else if (busy && o.slowlogTimeout && now - started > o.slowlogTimeout && w.slowLoggedFor != started) {
        w.slowLoggedFor = started;
        slowLog.write(pid, slot.uri, now - started, askTrace(pid, slot));
        ++totals.slowRequests;
      } else if (w.retiredAt > 0 && now - w.retiredAt > o.gracefulTimeout) {
        std::fprintf(stderr, "korvexd: replaced worker %d still running after %d s; killed\n", static_cast<int>(pid),
                     o.gracefulTimeout);
        w.killAt = now;
      }
    }
    if (!stopGracefully) handOut();

    // Wait for the workers' channels, the held connections and the status
    // endpoint; briefly while a connection waits for a worker.
    std::vector<pollfd> watched;
    const std::size_t held = parking.idle.size();
    for (int connection : parking.idle) watched.push_back({connection, POLLIN, 0});
    std::vector<pid_t> order;
    for (const auto &[pid, w] : workers) {
      watched.push_back({w.control, POLLIN, 0});
      order.push_back(pid);
    }
    const std::size_t statusAt = watched.size();
    if (statusEndpoint) statusEndpoint->watch(watched);
    poll(watched.data(), watched.size(), parking.waiting.empty() ? 100 : 5);
    if (statusEndpoint) statusEndpoint->serve(watched.data() + statusAt, o.allow, board, totals);
    sortParked(parking, watched.data());
    for (std::size_t i = 0; i < order.size(); ++i)
      if (watched[held + i].revents && takeParked(workers[order[i]].control, parking)) ready.push_back(order[i]);
    *board.waiting = static_cast<int>(parking.waiting.size());

    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
      auto found = workers.find(pid);
      if (found == workers.end()) continue;
      Running ended = found->second;
      workers.erase(found);
      // What it handed over before it went is the master's.
      takeParked(ended.control, parking);
      close(ended.control);
      setState(board.slots[ended.slot], WorkerState::Free);
      // A worker a reload replaced has its successor already, as has every
      // worker once the server stops.
      if (ended.retiredAt || stopGracefully) {
        if (!WIFEXITED(status))
          std::fprintf(stderr, "korvexd: ending worker %d %s\n", static_cast<int>(pid), howItEnded(status).c_str());
        continue;
      }
      bool recycled = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !ended.killAt;
      // A worker that dies right after its start waits longer each time in a
      // row, so that a broken setup does not fork in a loop.
      bool early = !recycled && now - ended.started < 1;
      backoff = early ? std::min(std::max(backoff * 2, 0.1), 5.0) : 0;
      if (!recycled) {
        std::fprintf(stderr, "korvexd: worker %d %s; starting another\n", static_cast<int>(pid),
                     howItEnded(status).c_str());
        ++totals.restarts;
      }
      ++replacements;
      restartAt = now + backoff;
    }
    if (replacements > 0 && monotonicSeconds() >= restartAt && !stopGracefully && !stopAtOnce)
      for (; replacements > 0; --replacements) startInFreeSlot();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "korvexd: the master goes on after an error: %s\n", e.what());
    // An error that comes back every round does not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto &[pid, w] : workers) kill(pid, SIGKILL);
  for (const auto &[pid, w] : workers) waitpid(pid, nullptr, 0);
  for (int connection : parking.idle) close(connection);
  for (int connection : parking.waiting) close(connection);
  statusEndpoint.reset();
  close(listenSocket);
  if (o.listen.starts_with("unix:")) unlink(o.listen.substr(5).c_str());
  return 0;
}
