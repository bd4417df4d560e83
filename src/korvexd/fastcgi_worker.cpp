#include "korvexd/fastcgi_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/general.h"
#include "core/posix_file.h"
#include "debug/state_dump.h"
#include "korvexd/handoff.h"
#include "server/fastcgi_records.h"

namespace {

// A worker holds at most this many connections at once.
constexpr std::size_t kMostHeld = 64;

// What GET_VALUES learns: those connections, one request at a time, no
// multiplexing.
const fcgi::ManagementValues kValues{std::to_string(kMostHeld), "1", "0"};

RequestContext *runningContext = nullptr;
void noteRunning(RequestContext *ctx) { runningContext = ctx; }

bool sendAll(int connection, const std::string &bytes) {
  return bytes.empty() || writeAll(connection, bytes.data(), bytes.size());
}

// Waits until one of `fds` is ready: the count, 0 on a time-out, -1 on an
// error or a stop signal. The stop signal is held back from the look at the
// flag until the wait, so that one arriving in between still ends the wait
// at once.
int waitFor(pollfd *fds, nfds_t count, int timeoutSeconds, const std::atomic<bool> &stop) {
  sigset_t term, open;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &open);
  timespec wait{timeoutSeconds, 0};
  int n = -1;
  while (!stop) {
    n = ppoll(fds, count, &wait, &open);
    if (n >= 0 || errno != EINTR) break;
  }
  sigprocmask(SIG_SETMASK, &open, nullptr);
  return stop ? -1 : n;
}

std::string uriOf(const fcgi::Request &request) {
  for (const fcgi::Param &p : request.params)
    if (p.name == "REQUEST_URI") return p.value;
  return {};
}

void copyText(char (&to)[512], const std::string &text) {
  std::size_t n = std::min(text.size(), sizeof to - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

// Waits until `socket` takes bytes again, `timeoutSeconds` at most; false
// on a time-out (errno ETIMEDOUT) or an error.
bool awaitWritable(int socket, int timeoutSeconds) {
  double deadline = monotonicSeconds() + timeoutSeconds;
  pollfd p{socket, POLLOUT, 0};
  for (;;) {
    double left = deadline - monotonicSeconds();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    int n = poll(&p, 1, static_cast<int>(std::min(left, 3600.0) * 1000) + 1);
    if (n > 0) return true; // writable, or an error that the next send reports
    if (n < 0 && errno != EINTR) return false;
  }
}

// Writes all of `bytes` to a web server that may read slowly, waiting while
// its socket takes nothing, but never longer than `timeoutSeconds` at a
// time: a peer that stops reading cannot hold the worker.
bool sendPatiently(int socket, std::string_view bytes, int timeoutSeconds) {
  while (!bytes.empty()) {
    ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!awaitWritable(socket, timeoutSeconds)) return false;
  }
  return true;
}

// A connection the worker holds: the web server's requests come on it one
// after the other, and between them the web server may keep it idle.
struct Held {
  int socket;
  fcgi::RequestAssembler assembler;
  double lastBytes; // monotonic seconds
};

class ConnectionSet;
void takeHanded(ConnectionSet &set, WorkerSlot &slot);

// One request, its answer written as the page flushes it, with the slot
// telling the master about it: Busy until the last byte has gone, and a
// connection the master handed meanwhile taken after it. False when the
// connection is of no further use.
bool answer(const fcgi::Request &request, int connection, const WorkerSettings &settings, ConnectionSet &set,
            WorkerSlot &slot, Scoreboard &board) {
  if (request.aborted) {
    std::string out;
    fcgi::appendEndRequest(out, request.requestId, 0, fcgi::ProtocolStatus::REQUEST_COMPLETE);
    return sendAll(connection, out);
  }
  std::string uri = uriOf(request);
  copyText(slot.uri, uri);
  slot.trace[0] = '\0';
  slot.connection = connection;
  slot.requestId = request.requestId;
  slot.keepConnection = request.keepConnection;
  slot.answerStarted = false;
  slot.startedAt = monotonicSeconds();
  while (!moveSlot(slot, Move::Begin)) takeHanded(set, slot);
  ++*board.accepted;
  bool stalled = false;
  bool written = runFastCgiRequest(settings.site, request, [&](std::string_view records) {
    // The master answers a request past its time itself only while no
    // byte of the worker's answer has left.
    slot.answerStarted = true;
    bool sent = sendPatiently(connection, records, settings.writeTimeoutSeconds);
    stalled = !sent && errno == ETIMEDOUT;
    return sent;
  });
  if (stalled)
    std::fprintf(stderr, "korvexd: the web server read nothing of the answer to %s for %d s; the request ended\n",
                 uri.c_str(), settings.writeTimeoutSeconds);
  slot.startedAt = 0;
  ++slot.requests;
  if (!moveSlot(slot, Move::End)) {
    moveSlot(slot, Move::EndAssigned);
    takeHanded(set, slot);
  }
  return written;
}

// Whether a worker other than this one is free to take a connection.
bool anotherWorkerFree(const Scoreboard &board, const WorkerSlot &slot) {
  for (std::size_t i = 0; i < board.count; ++i)
    if (&board.slots[i] != &slot && stateOf(board.slots[i]) == WorkerState::Idle) return true;
  return false;
}

class ConnectionSet {
public:
  ConnectionSet(int control, const WorkerSettings &settings) : control_(control), settings_(settings) {}
  ~ConnectionSet() { parkAll(); }
  ConnectionSet(const ConnectionSet &) = delete;
  ConnectionSet &operator=(const ConnectionSet &) = delete;

  std::size_t size() const { return held_.size(); }
  int control() const { return control_; }
  bool anyIdle() const {
    for (const auto &held : held_)
      if (held->assembler.idle()) return true;
    return false;
  }
  void add(int socket) {
    held_.push_back(std::make_unique<Held>(Held{socket, fcgi::RequestAssembler(kValues, settings_.body), monotonicSeconds()}));
  }
  Held &at(std::size_t i) { return *held_[i]; }
  std::optional<std::size_t> find(int socket) const {
    for (std::size_t i = 0; i < held_.size(); ++i)
      if (held_[i]->socket == socket) return i;
    return std::nullopt;
  }
  // A connection the web server closed, or whose bytes broke the protocol.
  void close(std::size_t i) {
    ::close(held_[i]->socket);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Idle connections go to the master, which holds them until a request
  // comes; connections in the middle of a request stay. `keep` stays too.
  void parkIdle(const Held *keep = nullptr) {
    for (std::size_t i = held_.size(); i-- > 0;)
      if (held_[i].get() != keep && held_[i]->assembler.idle()) park(i);
  }
  void parkAll() {
    for (std::size_t i = held_.size(); i-- > 0;) {
      if (held_[i]->assembler.idle()) park(i);
      else close(i);
    }
  }
  // Idle ones silent past the read time-out go to the master; one silent
  // inside a request is closed.
  void expire() {
    double limit = monotonicSeconds() - settings_.readTimeoutSeconds;
    for (std::size_t i = held_.size(); i-- > 0;)
      if (held_[i]->lastBytes < limit) {
        if (held_[i]->assembler.idle()) park(i);
        else close(i);
      }
  }

  // One message of the master, the slot Idle after: a Connection is held
  // from now on. False when nothing came.
  bool receive(WorkerSlot &slot) {
    int connection = -1;
    std::optional<Handoff> message = receiveHandoff(control_, connection);
    if (message == Handoff::Connection && connection >= 0) add(connection);
    else if (connection >= 0) ::close(connection);
    if (message) moveSlot(slot, Move::Take);
    return message.has_value();
  }
  // Every message still on the channel, and every connection held, back to
  // the master; connections in the middle of a request are closed.
  void handBackAll(WorkerSlot &slot) {
    while (receive(slot)) {
    }
    parkAll();
  }

private:
  void park(std::size_t i) {
    sendHandoff(control_, Handoff::Parked, held_[i]->socket);
    close(i);
  }

  int control_;
  const WorkerSettings &settings_;
  std::vector<std::unique_ptr<Held>> held_;
};

// Waits for the Connection the master is handing over (the slot says
// Assigned) and holds it. The master moves the slot back to Idle itself
// when its send failed; a master that is gone ends the worker anyway.
void takeHanded(ConnectionSet &set, WorkerSlot &slot) {
  while (stateOf(slot) == WorkerState::Assigned) {
    pollfd p{set.control(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0 || set.receive(slot)) continue;
    if (p.revents & (POLLHUP | POLLERR)) return;
  }
}

// Reads what came on a held connection and answers every request it
// completes; false when the connection is over. A worker that will take
// more requests (`more`) tells the master when one ends while the master
// has requests waiting.
bool serveBytes(ConnectionSet &set, Held &held, const WorkerSettings &settings, WorkerSlot &slot, Scoreboard &board,
                const std::function<bool()> &more) {
  char buffer[16384];
  ssize_t n = recv(held.socket, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  fcgi::RequestAssembler &assembler = held.assembler;
  if (n == 0) {
    if (std::optional<fcgi::Error> error = assembler.close()) std::fprintf(stderr, "korvexd: %s\n", fcgi::errorText(*error));
    return false;
  }
  held.lastBytes = monotonicSeconds();
  fcgi::Progress progress = assembler.take({buffer, static_cast<size_t>(n)});
  if (!sendAll(held.socket, assembler.takeReplies())) return false;
  while (progress == fcgi::Progress::RequestReady) {
    // While this request runs, the other idle connections are better off
    // with a worker that is free.
    if (set.size() > 1 && anotherWorkerFree(board, slot)) set.parkIdle(&held);
    bool written = answer(assembler.request(), held.socket, settings, set, slot, board);
    // Requests the master holds wait for the first worker that is done.
    if (*board.waiting > 0 && more()) sendHandoff(set.control(), Handoff::Ready);
    bool keep = assembler.request().keepConnection;
    if (!written) return false;
    assembler.finishRequest();
    if (!keep) return false;
    progress = assembler.take({});
    if (!sendAll(held.socket, assembler.takeReplies())) return false;
  }
  if (progress == fcgi::Progress::Failed) {
    std::fprintf(stderr, "korvexd: closing a connection: %s\n", fcgi::errorText(*assembler.error()));
    return false;
  }
  return true;
}

} // namespace

bool peerAllowed(int connection, const std::string &allow) {
  if (allow.empty()) return true;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(connection, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return false;
  if (peer.ss_family != AF_INET) return peer.ss_family == AF_UNIX;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, text, sizeof text);
  return listContains(allow, text);
}

void notePagePosition(WorkerSlot &slot) {
  if (runningContext) writeCallTrace(*runningContext, slot.trace, sizeof slot.trace);
  else slot.trace[0] = '\0';
  ++slot.traceWritten;
}

void runWorker(int listenSocket, int control, const WorkerSettings &settings, WorkerSlot &slot, Scoreboard &board,
               const std::atomic<bool> &stop) {
  WorkerSettings mine = settings;
  mine.site.running = noteRunning;
  ConnectionSet set(control, mine);
  auto more = [&] { return !stop && !(mine.maxRequests && slot.requests >= mine.maxRequests); };
  const std::atomic<bool> never{false};
  std::vector<pollfd> watched;
  double expired = monotonicSeconds();
  // Once done, the worker takes no new connection and lets every idle one
  // go; those in the middle of a request are served to their end first.
  while (true) {
    bool ending = !more();
    if (ending) {
      set.parkIdle();
      if (set.size() == 0) break;
    }
    // Once a second, whatever else comes: silent connections go.
    if (monotonicSeconds() - expired >= 1) {
      set.expire();
      expired = monotonicSeconds();
    }
    // New connections while there is room, or room to be made.
    short room = !ending && (set.size() < kMostHeld || set.anyIdle()) ? POLLIN : 0;
    watched.assign({{control, POLLIN, 0}, {listenSocket, room, 0}});
    for (std::size_t i = 0; i < set.size(); ++i) watched.push_back({set.at(i).socket, POLLIN, 0});
    // Idle workers look at the stop flag once a second; a stop ends the
    // wait, and the next round begins the end.
    if (waitFor(watched.data(), watched.size(), 1, ending ? never : stop) <= 0) continue;
    // What the master hands over first: a request waits on it.
    if (watched[0].revents) {
      if (watched[0].revents & (POLLHUP | POLLERR)) return; // the master is gone
      set.receive(slot);
    }
    // Then every held connection that has bytes, in turn. Serving one may
    // park others, which moves every place in the set: each is looked up
    // by its socket afresh.
    std::vector<int> ready;
    for (std::size_t i = 2; i < watched.size(); ++i)
      if (watched[i].revents) ready.push_back(watched[i].fd);
    for (int socket : ready)
      if (std::optional<std::size_t> at = set.find(socket))
        if (!serveBytes(set, set.at(*at), mine, slot, board, more)) set.close(*set.find(socket));
    // A worker that holds its most makes room: its idle connections go to
    // the master, which holds any number.
    if (watched[1].revents && set.size() >= kMostHeld) set.parkIdle();
    if (watched[1].revents && set.size() < kMostHeld) {
      int connection = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0 && !peerAllowed(connection, mine.allow)) {
        std::fprintf(stderr, "korvexd: a connection from an address not allowed, closed\n");
        close(connection);
      } else if (connection >= 0) {
        set.add(connection);
      }
    }
  }
  // Leaving: from Idle only, so that a Connection on its way is taken
  // first; then the master hands over nothing more, and everything goes
  // back to it.
  while (!moveSlot(slot, Move::Leave)) takeHanded(set, slot);
  set.handBackAll(slot);
}
