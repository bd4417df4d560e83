#include "korvexd/master.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/pool.h"
#include "core/posix_file.h"
#include "core/system_random.h"
#include "korvexd/fastcgi_worker.h"
#include "korvexd/handoff.h"
#include "korvexd/site_check.h"
#include "server/fastcgi_records.h"

namespace {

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

// The forked worker: TERM ends it once its requests are answered, INT at
// once; a master that is gone, however it went, ends its workers too. USR2
// asks where its page is. It closes `inherited`, the descriptors only the
// master uses.
[[noreturn]] void becomeWorker(pid_t master, int listenSocket, int control, const WorkerSettings &settings,
                               WorkerSlot &slot, Scoreboard &board, const std::vector<int> &inherited) {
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
  keepPoolMemoryBetweenRequests();
  // Workers recycled after a number of requests do not all restart at once.
  WorkerSettings mine = settings;
  if (mine.maxRequests) mine.maxRequests += static_cast<std::uint64_t>(getpid()) % (mine.maxRequests / 10 + 1);
  runWorker(listenSocket, control, mine, slot, board, stopGracefully);
  std::fflush(nullptr);
  _exit(0);
}

// Forks a worker into `slot` (already moved to Idle); its pid, or -1 with
// the slot freed again.
pid_t forkWorker(int listenSocket, const WorkerSettings &settings, WorkerSlot &slot, Scoreboard &board,
                 const std::vector<int> &inherited, Master::Channel &kept) {
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
    std::fprintf(stderr, "korvexd: cannot start a worker: %s\n", std::strerror(errno));
    releaseSlot(slot);
    return -1;
  }
  pid_t master = getpid();
  slot.requests = 0;
  slot.startedAt = 0;
  pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    becomeWorker(master, listenSocket, channel[1], settings, slot, board, inherited);
  }
  if (pid < 0) {
    close(channel[0]);
    close(channel[1]);
    releaseSlot(slot);
    return -1;
  }
  fcntl(channel[0], F_SETFL, O_NONBLOCK);
  kept = {channel[0], channel[1]};
  slot.pid = pid;
  return pid;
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

// The connections that came on a channel: from a worker (Parked), or,
// read from a reaped worker's end, those it never took (Connection). Each
// is watched again. True when the worker said Ready.
bool takeParked(int channel, std::vector<int> &parked) {
  int connection;
  bool ready = false;
  while (std::optional<Handoff> message = receiveHandoff(channel, connection)) {
    ready = ready || *message == Handoff::Ready;
    if (connection >= 0) parked.push_back(connection);
  }
  return ready;
}

// What a look at a parked connection the poll marked found.
enum class ParkedPeek { Request, Closed, Nothing };
ParkedPeek peekParked(int connection) {
  char byte;
  ssize_t n = recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return ParkedPeek::Request;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return ParkedPeek::Closed;
  return ParkedPeek::Nothing;
}

// After a poll of `parked` (results in `ready`, in the same order). Only a
// connection the poll marked is looked at: errno says nothing of the
// others.
void sortParked(std::vector<int> &parked, std::vector<int> &waiting, const pollfd *ready) {
  std::vector<int> still;
  for (std::size_t i = 0; i < parked.size(); ++i) {
    int connection = parked[i];
    ParkedPeek peek = ready[i].revents ? peekParked(connection) : ParkedPeek::Nothing;
    if (peek == ParkedPeek::Request) waiting.push_back(connection);
    else if (peek == ParkedPeek::Closed) close(connection);
    else still.push_back(connection);
  }
  parked = std::move(still);
}

// The answer to a request that ran past its time, as its worker would have
// sent it: the web server passes it on and sends the request nowhere else.
constexpr char kTimedOutAnswer[] =
    "Status: 504 Gateway Timeout\r\nContent-Type: text/html\r\n\r\n"
    "<HTML><HEAD><TITLE>504 Gateway Timeout</TITLE></HEAD><BODY><H1>Gateway Timeout</H1>"
    "</BODY></HTML>";

// A copy of the connection the running request of `pid` came on, taken
// from the worker while it still runs; -1 when the kernel refuses.
Master::TimedOut takeRunningConnection(pid_t pid, const WorkerSlot &slot) {
  Master::TimedOut taken{-1, slot.requestId, slot.keepConnection, slot.startedAt};
  int process = pidfd_open(pid, 0);
  if (process >= 0) {
    taken.connection = pidfd_getfd(process, slot.connection, 0);
    close(process);
  }
  if (taken.connection < 0)
    std::fprintf(stderr, "korvexd: cannot take over the connection of worker %d: %s\n", static_cast<int>(pid),
                 std::strerror(errno));
  return taken;
}

// Once the timed-out worker is gone: the 504 answer, unless the worker
// finished that request or began its answer before it went. A kept
// connection then stays with the master; any other is closed.
void answerTimedOut(const Master::TimedOut &t, const WorkerSlot &slot, std::vector<int> &parked) {
  bool untouched = runsRequest(stateOf(slot)) && slot.startedAt == t.startedAt && !slot.answerStarted;
  bool sent = false;
  if (untouched) {
    std::string out;
    fcgi::appendStream(out, fcgi::RecordType::STDOUT, t.requestId, kTimedOutAnswer);
    fcgi::appendStreamEnd(out, fcgi::RecordType::STDOUT, t.requestId);
    fcgi::appendEndRequest(out, t.requestId, 0, fcgi::ProtocolStatus::REQUEST_COMPLETE);
    // A few hundred bytes on a connection whose peer waits for them: the
    // socket takes them at once, or the peer is lost.
    sent = send(t.connection, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }
  if (sent && t.keep) parked.push_back(t.connection);
  else close(t.connection);
}

} // namespace

// The slow log: one entry a request that ran past --slowlog-timeout, each
// written with one append.
class Master::SlowLog {
public:
  ~SlowLog() {
    if (file_ >= 0) ::close(file_);
  }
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
  int file_ = -1;
};

void installMasterSignals() {
  handle(SIGTERM, onTerm);
  handle(SIGINT, onInt);
  handle(SIGHUP, onHup);
  handle(SIGUSR1, onUsr1);
  signal(SIGPIPE, SIG_IGN);
}

Master::Master(Given given, const char *program, const Options &options, int listenSocket,
               std::unique_ptr<StatusEndpoint> status)
    : given_(std::move(given)), program_(program), o_(options), settings_(workerSettings(options)),
      listen_(listenSocket), status_(std::move(status)), board_(makeScoreboard(2 * kMaxWorkers)),
      slowLog_(std::make_unique<SlowLog>()) {
  if (o_.slowlogTimeout) slowLog_->open(o_.slowlog);
}

Master::~Master() {
  for (const auto &[pid, w] : workers_) kill(pid, SIGKILL);
  for (const auto &[pid, w] : workers_) waitpid(pid, nullptr, 0);
  for (int connection : parked_) close(connection);
  for (int connection : waiting_) close(connection);
  status_.reset();
  close(listen_);
  if (o_.listen.starts_with("unix:")) unlink(o_.listen.substr(5).c_str());
}

int Master::run() {
  if (!board_.slots) {
    std::fprintf(stderr, "korvexd: no memory for the scoreboard\n");
    return 1;
  }
  for (int i = 0; i < o_.workers; ++i) startWorker();
  sd_notify(0, "READY=1");
  // Nothing a request, a peer or a status client sends ends the master:
  // what throws is logged and the loop goes on.
  while (!stopAtOnce && !(stopGracefully && workers_.empty())) try {
      cycle();
    } catch (const std::exception &e) {
      std::fprintf(stderr, "korvexd: the master goes on after an error: %s\n", e.what());
      // An error that comes back every round does not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  if (stopAtOnce) sd_notify(0, "STOPPING=1");
  return 0;
}

void Master::cycle() {
  double now = monotonicSeconds();
  if (stopGracefully) stop(now);
  if (reopenRequested.exchange(false) && o_.slowlogTimeout) slowLog_->open(o_.slowlog);
  if (reloadRequested.exchange(false) && !stopGracefully) reload(now);
  enforceDeadlines(now);
  if (!stopGracefully) handOut();
  wait();
  reap(now);
  replace();
}

// Running requests finish; idle workers end at once; at the graceful
// deadline the rest are killed.
void Master::stop(double now) {
  if (stopDeadline_ == 0) {
    sd_notify(0, "STOPPING=1");
    for (const auto &[pid, w] : workers_) kill(pid, SIGTERM);
    stopDeadline_ = now + o_.gracefulTimeout;
  }
  if (now <= stopDeadline_) return;
  for (const auto &[pid, w] : workers_) {
    std::fprintf(stderr, "korvexd: worker %d still running at the end of the graceful stop; killed\n",
                 static_cast<int>(pid));
    kill(pid, SIGKILL);
  }
  stopDeadline_ = now + 3600;
}

// The settings read again; new workers take new requests while the old
// ones finish theirs.
void Master::reload(double now) {
  timespec clock{};
  clock_gettime(CLOCK_MONOTONIC, &clock);
  sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%lld",
             static_cast<long long>(clock.tv_sec) * 1000000 + clock.tv_nsec / 1000);
  Options next;
  std::optional<std::string> wrong = loadOptions(given_, program_, next);
  std::vector<std::string> problems = wrong ? std::vector<std::string>{*wrong} : siteProblems(next);
  if (!problems.empty()) {
    for (const std::string &p : problems) std::fprintf(stderr, "korvexd: the settings stay as they were: %s\n", p.c_str());
    sd_notify(0, "READY=1");
    return;
  }
  if (next.listen != o_.listen || next.status != o_.status)
    std::fprintf(stderr, "korvexd: listen and status change only with a restart\n");
  next.listen = o_.listen;
  next.status = o_.status;
  o_ = next;
  settings_ = workerSettings(o_);
  if (o_.slowlogTimeout) slowLog_->open(o_.slowlog);
  for (auto &[pid, w] : workers_)
    if (!w.retiredAt) {
      w.retiredAt = now;
      kill(pid, SIGTERM);
    }
  for (int i = 0; i < o_.workers; ++i) startWorker();
  sd_notify(0, "READY=1");
}

void Master::enforceDeadlines(double now) {
  for (auto &[pid, w] : workers_) {
    WorkerSlot &slot = board_.slots[w.slot];
    double started = slot.startedAt;
    bool busy = runsRequest(stateOf(slot)) && started > 0;
    if (w.killAt > 0) {
      if (now > w.killAt) kill(pid, SIGKILL);
    } else if (busy && now - started > o_.requestTimeout) {
      endTimedOut(pid, w, now);
    } else if (busy && o_.slowlogTimeout && now - started > o_.slowlogTimeout && w.slowLoggedFor != started) {
      w.slowLoggedFor = started;
      slowLog_->write(pid, slot.uri, now - started, askTrace(pid, slot));
      ++totals_.slowRequests;
    } else if (w.retiredAt > 0 && now - w.retiredAt > o_.gracefulTimeout) {
      std::fprintf(stderr, "korvexd: replaced worker %d still running after %d s; killed\n", static_cast<int>(pid),
                   o_.gracefulTimeout);
      w.killAt = now;
    }
  }
}

// A request past its time: its place in the page logged, its connection
// taken over, its worker killed at once (a page in an endless loop never
// looks at a flag); the 504 goes out once the worker is reaped.
void Master::endTimedOut(pid_t pid, Running &w, double now) {
  WorkerSlot &slot = board_.slots[w.slot];
  std::string trace = askTrace(pid, slot);
  std::string at = trace.empty() ? "(no page position)" : trace.substr(0, trace.find('\n'));
  std::fprintf(stderr, "korvexd: the request %s of worker %d ran past %d s at %s; ending the worker\n", slot.uri,
               static_cast<int>(pid), o_.requestTimeout, at.c_str());
  w.timedOut = takeRunningConnection(pid, slot);
  kill(pid, SIGKILL);
  w.killAt = now;
  ++totals_.timeouts;
}

// One hand-off to `w`: its slot moved first (from Idle, or from Busy for a
// worker that said Ready), and moved back when the send fails.
bool Master::handTo(Running &w, bool busy, int connection) {
  WorkerSlot &slot = board_.slots[w.slot];
  if (w.retiredAt || w.killAt || !moveSlot(slot, busy ? Move::HandToBusy : Move::Hand)) return false;
  if (sendHandoff(w.channel.control, Handoff::Connection, connection)) return true;
  moveSlot(slot, busy ? Move::HandToBusyFailed : Move::HandFailed);
  return false;
}

// Each connection with a request waiting goes to an idle worker, or else to
// one that has just finished a request (it takes it after the one it runs).
void Master::handOut() {
  std::vector<int> left;
  for (int connection : waiting_) {
    bool handed = false;
    for (auto &[pid, w] : workers_)
      if (!handed) handed = handTo(w, false, connection);
    while (!handed && !ready_.empty()) {
      auto found = workers_.find(ready_.back());
      ready_.pop_back();
      if (found != workers_.end()) handed = handTo(found->second, true, connection);
    }
    if (handed) close(connection);
    else left.push_back(connection);
  }
  waiting_ = std::move(left);
  ready_.clear();
  *board_.waiting = static_cast<int>(waiting_.size());
}

// One poll of the workers' channels, the parked connections and the status
// endpoint; briefly while a connection waits for a worker.
void Master::wait() {
  std::vector<pollfd> watched;
  const std::size_t held = parked_.size();
  for (int connection : parked_) watched.push_back({connection, POLLIN, 0});
  std::vector<pid_t> order;
  for (const auto &[pid, w] : workers_) {
    watched.push_back({w.channel.control, POLLIN, 0});
    order.push_back(pid);
  }
  const std::size_t statusAt = watched.size();
  if (status_) status_->watch(watched);
  poll(watched.data(), watched.size(), waiting_.empty() ? 100 : 5);
  if (status_) status_->serve(watched.data() + statusAt, o_.allow, board_, totals_);
  sortParked(parked_, waiting_, watched.data());
  for (std::size_t i = 0; i < order.size(); ++i)
    if (watched[held + i].revents && takeParked(workers_[order[i]].channel.control, parked_)) ready_.push_back(order[i]);
  *board_.waiting = static_cast<int>(waiting_.size());
}

void Master::reap(double now) {
  int status = 0;
  for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
    auto found = workers_.find(pid);
    if (found == workers_.end()) continue;
    Running ended = found->second;
    workers_.erase(found);
    WorkerSlot &slot = board_.slots[ended.slot];
    if (ended.timedOut.connection >= 0) answerTimedOut(ended.timedOut, slot, parked_);
    // What it handed over before it went, and what it was handed and never
    // took, is the master's.
    takeParked(ended.channel.control, parked_);
    takeParked(ended.channel.workerEnd, parked_);
    close(ended.channel.control);
    close(ended.channel.workerEnd);
    releaseSlot(slot);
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
    backoff_ = early ? std::min(std::max(backoff_ * 2, 0.1), 5.0) : 0;
    if (!recycled) {
      std::fprintf(stderr, "korvexd: worker %d %s; starting another\n", static_cast<int>(pid),
                   howItEnded(status).c_str());
      ++totals_.restarts;
    }
    ++replacements_;
    restartAt_ = now + backoff_;
  }
}

void Master::replace() {
  if (replacements_ == 0 || monotonicSeconds() < restartAt_ || stopGracefully || stopAtOnce) return;
  for (; replacements_ > 0; --replacements_) startWorker();
}

// The descriptors a new worker closes: they are the master's.
std::vector<int> Master::inherited() const {
  std::vector<int> fds = parked_;
  fds.insert(fds.end(), waiting_.begin(), waiting_.end());
  for (const auto &[pid, w] : workers_) {
    fds.push_back(w.channel.control);
    fds.push_back(w.channel.workerEnd);
    if (w.timedOut.connection >= 0) fds.push_back(w.timedOut.connection);
  }
  if (status_)
    for (int fd : status_->descriptors()) fds.push_back(fd);
  return fds;
}

void Master::startWorker() {
  for (std::size_t i = 0; i < board_.count; ++i)
    if (moveSlot(board_.slots[i], Move::Start)) {
      Channel channel;
      pid_t pid = forkWorker(listen_, settings_, board_.slots[i], board_, inherited(), channel);
      if (pid > 0) workers_[pid] = Running{i, channel, monotonicSeconds(), 0, 0, 0, {}};
      return;
    }
}
