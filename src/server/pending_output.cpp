#include "server/pending_output.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "server/listener.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSendChunk = 8096;

struct PendingOutput {
  int socket;
  std::string queued; // bytes the request wrote
  size_t sent = 0;    // of them
  FilePart file;      // then the end of a file, read into `queued` piece by piece
  Clock::time_point lastProgress; // when the client last took bytes

  size_t queuedLeft() const { return queued.size() - sent; }
  bool done() const { return queuedLeft() == 0 && file.length == 0; }
};

std::vector<std::unique_ptr<PendingOutput>> pendingList;

PendingOutput *findPending(int socket) {
  for (const auto &p : pendingList)
    if (p->socket == socket) return p.get();
  return nullptr;
}

PendingOutput &newPending(int socket) {
  pendingList.push_back(std::make_unique<PendingOutput>());
  PendingOutput &p = *pendingList.back();
  p.socket = socket;
  p.lastProgress = Clock::now();
  return p;
}

void drop(PendingOutput &p) {
  pendingList.erase(std::find_if(pendingList.begin(), pendingList.end(), [&p](const auto &q) { return q.get() == &p; }));
}

// The record goes, and with it the connection.
void finish(PendingOutput &p) {
  int socket = p.socket;
  drop(p);
  closeClient(socket);
}

Clock::time_point deadlineOf(const PendingOutput &p) { return p.lastProgress + serverSettings().collectTimeout; }

void append(PendingOutput &p, const char *bytes, size_t length) {
  // What was sent goes once it is half of what is held: the buffer stays
  // the size of what waits, without moving bytes on every append.
  if (p.sent > 0 && p.sent >= p.queued.size() / 2) {
    p.queued.erase(0, p.sent);
    p.sent = 0;
  }
  p.queued.append(bytes, length);
}

// The next piece of the file moves into the emptied queue; a file that has
// become shorter ends the answer where it ends.
void refill(PendingOutput &p) {
  FilePart &file = p.file;
  size_t want = static_cast<size_t>(std::min<off_t>(kSendChunk, file.length));
  p.queued.resize(want);
  p.sent = 0;
  ssize_t n = file.bytes ? static_cast<ssize_t>(file.bytes->copy(p.queued.data(), want, file.offset))
                         : pread(file.file.get(), p.queued.data(), want, file.offset);
  p.queued.resize(n > 0 ? static_cast<size_t>(n) : 0);
  file.offset += std::max<ssize_t>(n, 0);
  file.length -= std::max<ssize_t>(n, 0);
  if (n <= 0 || file.length == 0) file = FilePart{};
}

// Sends up to `limit` bytes of what waits. The number sent (0 when the
// socket takes nothing now), or -1 when the client has gone.
ssize_t sendSome(PendingOutput &p, size_t limit) {
  if (p.queuedLeft() == 0 && p.file.length > 0) refill(p);
  if (p.queuedLeft() == 0) return 0;
  ssize_t n = send(p.socket, p.queued.data() + p.sent, std::min(limit, p.queuedLeft()), MSG_NOSIGNAL);
  if (n > 0) {
    p.sent += static_cast<size_t>(n);
    p.lastProgress = Clock::now();
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return n;
}

// Sends what the socket takes now. A running request whose client has more
// than the limit waiting then waits for the client to take some, so that no
// connection holds more; the wait ends the request when the client took
// nothing for the idle deadline (or has gone).
bool pushOut(PendingOutput &p) {
  Clock::time_point asked = Clock::now();
  while (p.queuedLeft() > 0) {
    ssize_t n = sendSome(p, p.queuedLeft());
    if (n < 0) return false;
    if (n > 0) continue;
    if (p.queuedLeft() <= kPendingOutputLimit) return true;
    auto deadline = std::max(p.lastProgress, asked) + serverSettings().collectTimeout;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd ready{p.socket, POLLOUT, 0};
    poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  return true;
}

} // namespace

long sendToClient(int socket, const char *bytes, size_t length) {
  PendingOutput *p = findPending(socket);
  if (!p) {
    ssize_t sent;
    do {
      sent = send(socket, bytes, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return sent;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    p = &newPending(socket);
  }
  if (p->file.length > 0) {
    // A file part ends the answer: nothing can follow it.
    errno = EINVAL;
    return -1;
  }
  append(*p, bytes, length);
  if (!pushOut(*p)) {
    int error = errno;
    // Nothing more goes to this client; the listener closes the connection.
    drop(*p);
    errno = error;
    return -1;
  }
  return static_cast<long>(length);
}

void sendFileToClient(int socket, FilePart part) {
  if (part.length <= 0) return;
  PendingOutput *p = findPending(socket);
  if (!p) p = &newPending(socket);
  p->file = std::move(part);
}

bool hasPendingOutput(int socket) { return findPending(socket) != nullptr; }

void sendRestLater(int socket) {
  PendingOutput *p = findPending(socket);
  if (!p) return;
  // The client's time to take it starts now: while the request ran, nobody
  // offered it anything.
  p->lastProgress = Clock::now();
  watchSocket(socket, KORVEX_EVENT_WRITE);
}

void continueSending(int socket) {
  PendingOutput *p = findPending(socket);
  if (!p) return;
  if (sendSome(*p, kSendChunk) < 0 || p->done()) {
    finish(*p);
    return;
  }
  watchSocket(socket, KORVEX_EVENT_WRITE);
}

size_t writingConnections() { return pendingList.size(); }

std::optional<Clock::time_point> earliestWritingDeadline() {
  std::optional<Clock::time_point> earliest;
  for (const auto &p : pendingList)
    if (!earliest || deadlineOf(*p) < *earliest) earliest = deadlineOf(*p);
  return earliest;
}

void closeExpiredWriting() {
  auto now = Clock::now();
  for (size_t i = 0; i < pendingList.size();) {
    if (now < deadlineOf(*pendingList[i])) ++i;
    else finish(*pendingList[i]);
  }
}

bool closeQuietestWriting(std::optional<Clock::time_point> before) {
  auto quietest = std::min_element(pendingList.begin(), pendingList.end(), [](const auto &a, const auto &b) {
    return a->lastProgress < b->lastProgress;
  });
  if (quietest == pendingList.end() || (before && (*quietest)->lastProgress >= *before)) return false;
  finish(**quietest);
  return true;
}

size_t pendingOutputBytes() {
  size_t total = 0;
  for (const auto &p : pendingList) total += p->queuedLeft() + static_cast<size_t>(p->file.length);
  return total;
}
