#include "korvexd/fastcgi_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/general.h"
#include "core/posix_file.h"
#include "debug/state_dump.h"
#include "server/fastcgi_records.h"

namespace {

const fcgi::ManagementValues kValues{"1", "1", "0"}; // one connection, one request at a time, no multiplexing

RequestContext *runningContext = nullptr;
void noteRunning(RequestContext *ctx) { runningContext = ctx; }

bool sendAll(int connection, const std::string &bytes) {
  return bytes.empty() || writeAll(connection, bytes.data(), bytes.size());
}

// Waits for bytes; false on a time-out, an error, or a stop signal. The
// stop signal is held back from the look at the flag until the wait, so
// that one arriving in between still ends the wait at once.
bool readable(int connection, int timeoutSeconds, const std::atomic<bool> &stop) {
  sigset_t term, open;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &open);
  pollfd p{connection, POLLIN, 0};
  timespec wait{timeoutSeconds, 0};
  int n = -1;
  while (!stop) {
    n = ppoll(&p, 1, &wait, &open);
    if (n >= 0 || errno != EINTR) break;
  }
  sigprocmask(SIG_SETMASK, &open, nullptr);
  return n > 0;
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

// A TCP peer of the allowed list; a unix socket's peer always is.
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

// One request, with the slot telling the master about it.
void answer(const fcgi::Request &request, const WorkerSettings &settings, WorkerSlot &slot, Scoreboard &board,
            std::string &out) {
  if (request.aborted) {
    fcgi::appendEndRequest(out, request.requestId, 0, fcgi::ProtocolStatus::REQUEST_COMPLETE);
    return;
  }
  copyText(slot.uri, uriOf(request));
  slot.trace[0] = '\0';
  slot.startedAt = monotonicSeconds();
  slot.state = static_cast<int>(WorkerState::Busy);
  ++*board.accepted;
  runFastCgiRequest(settings.site, request, out);
  slot.state = static_cast<int>(WorkerState::Idle);
  slot.startedAt = 0;
  ++slot.requests;
}

// One connection to its end: requests until the web server closes it, a
// request without FCGI_KEEP_CONN is answered, or its bytes break the
// protocol (logged to standard error).
void serveConnection(int listenSocket, int connection, const WorkerSettings &settings, WorkerSlot &slot,
                     Scoreboard &board, const std::atomic<bool> &stop) {
  fcgi::RequestAssembler assembler(kValues, settings.body);
  char buffer[16384];
  for (;;) {
    if (!readable(connection, settings.readTimeoutSeconds, stop)) return;
    ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (std::optional<fcgi::Error> error = assembler.close())
        std::fprintf(stderr, "korvexd: %s\n", fcgi::errorText(*error));
      return;
    }
    fcgi::Progress progress = assembler.take({buffer, static_cast<size_t>(n)});
    if (!sendAll(connection, assembler.takeReplies())) return;
    if (progress == fcgi::Progress::Failed) {
      std::fprintf(stderr, "korvexd: closing a connection: %s\n", fcgi::errorText(*assembler.error()));
      return;
    }
    while (progress == fcgi::Progress::RequestReady) {
      std::string out;
      answer(assembler.request(), settings, slot, board, out);
      bool keep = assembler.request().keepConnection;
      if (!sendAll(connection, out)) return;
      assembler.finishRequest();
      if (!keep || stop || (settings.maxRequests && slot.requests >= settings.maxRequests)) return;
      progress = assembler.take({});
      if (!sendAll(connection, assembler.takeReplies()) || progress == fcgi::Progress::Failed) return;
      // A worker serves one connection at a time: a kept connection with
      // nothing to do gives way to one that waits behind it.
      if (assembler.idle() && !readable(connection, 0, stop) && readable(listenSocket, 0, stop)) return;
    }
  }
}

} // namespace

void notePagePosition(WorkerSlot &slot) {
  if (runningContext) writeCallTrace(*runningContext, slot.trace, sizeof slot.trace);
  else slot.trace[0] = '\0';
  ++slot.traceWritten;
}

void runWorker(int listenSocket, const WorkerSettings &settings, WorkerSlot &slot, Scoreboard &board,
               const std::atomic<bool> &stop) {
  WorkerSettings mine = settings;
  mine.site.running = noteRunning;
  slot.state = static_cast<int>(WorkerState::Idle);
  while (!stop && !(mine.maxRequests && slot.requests >= mine.maxRequests)) {
    // Idle workers look at the stop flag once a second.
    if (!readable(listenSocket, 1, stop)) continue;
    int connection = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue; // another worker took it, or it went away
    if (peerAllowed(connection, mine.allow)) serveConnection(listenSocket, connection, mine, slot, board, stop);
    else std::fprintf(stderr, "korvexd: a connection from an address not allowed, closed\n");
    close(connection);
  }
}
