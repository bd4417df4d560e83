#include "server/listener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "server/environment.h"
#include "server/request.h"

namespace {

constexpr size_t kHeadBufferSize = 10000;
constexpr size_t kSendChunk = 8096;
constexpr int kReceiveTimeoutMs = 30000;
constexpr int kListenBacklog = 1000;

constexpr char kIncompleteHeadAnswer[] =
    "HTTP/1.0 400 Bad Request\nServer: korvex\nConnection: close\nContent-Type: text/html\n\r\n"
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>Bad Request</H1></BODY></HTML>";

// Output a client socket could not take yet, sent on write-ready events.
struct PendingOutput {
  PendingOutput *next;
  int socket;
  char *buffer;
  char *capacityEnd;
  char *dataEnd;
  char *sendPosition;
};

PendingOutput *pendingList = nullptr;

PendingOutput *findPending(int socket) {
  for (PendingOutput *p = pendingList; p; p = p->next)
    if (p->socket == socket) return p;
  return nullptr;
}

bool appendPending(PendingOutput *p, const char *bytes, size_t length) {
  if (static_cast<size_t>(p->capacityEnd - p->dataEnd) < length) {
    size_t queued = p->dataEnd - p->buffer;
    size_t sendOffset = p->sendPosition - p->buffer;
    // At least doubling keeps a long response from being copied over and
    // over while it queues.
    size_t capacity = std::max(queued + 2 * length, 2 * static_cast<size_t>(p->capacityEnd - p->buffer));
    char *grown = static_cast<char *>(std::realloc(p->buffer, capacity));
    if (!grown) return false;
    p->buffer = grown;
    p->capacityEnd = grown + capacity;
    p->dataEnd = grown + queued;
    p->sendPosition = grown + sendOffset;
  }
  std::memcpy(p->dataEnd, bytes, length);
  p->dataEnd += length;
  return true;
}

PendingOutput *newPending(int socket) {
  auto *p = static_cast<PendingOutput *>(std::calloc(1, sizeof(PendingOutput)));
  if (!p) return nullptr;
  p->socket = socket;
  p->next = pendingList;
  pendingList = p;
  return p;
}

void freePending(PendingOutput *record) {
  for (PendingOutput **link = &pendingList; *link; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      break;
    }
  }
  std::free(record->buffer);
  std::free(record);
}

void watch(int socket, int events) {
  ServerSettings &s = serverSettings();
  if (s.notifier && s.notifier->watch) s.notifier->watch(s.notifier->self, socket, events);
}

// Shuts the write side, drains what the client still sends, then closes, so
// the kernel does not reset the connection while our last bytes travel.
void closeClient(int socket) {
  watch(socket, KORVEX_EVENT_NONE);
  shutdown(socket, SHUT_WR);
  char scratch[1024];
  while (recv(socket, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  close(socket);
}

// Write-ready: send the next chunk, or finish the connection when all went.
void continueSending(int socket) {
  PendingOutput *p = findPending(socket);
  if (!p) return;
  if (p->sendPosition < p->dataEnd) {
    size_t length = p->dataEnd - p->sendPosition;
    if (length > kSendChunk) length = kSendChunk;
    ssize_t sent = send(socket, p->sendPosition, length, MSG_NOSIGNAL);
    if (sent > 0) p->sendPosition += sent;
    else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The client is gone: nothing queued can reach it any more.
      p->sendPosition = p->dataEnd;
    }
    watch(socket, KORVEX_EVENT_WRITE);
    return;
  }
  freePending(p);
  closeClient(socket);
}

// Bytes a terminal could take as commands are shown as %XX; long texts are
// cut at `limit` so that a whole log line stays below the 4096 bytes a pipe
// takes in one atomic write.
void appendLogText(std::string &line, std::string_view text, size_t limit) {
  if (text.empty()) text = "-";
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      line += escaped;
    } else {
      line += static_cast<char>(c);
    }
  }
  if (text.size() > limit) line += "...";
}

// "[Tue Dec 15 16:13:39 2026] 127.0.0.1:51234 [302 compile] GET /a.kvx 1.8 ms"
void logAccess(const sockaddr_in &address, const AccessRecord &record, std::chrono::steady_clock::duration took) {
  ServerSettings &s = serverSettings();
  if (!s.notifier || !s.notifier->accessLog) return;
  static constexpr const char *kNotes[] = {"", " compile", " error", " aborted"};
  char stamp[64], client[INET_ADDRSTRLEN] = "?";
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "[%a %b %d %H:%M:%S %Y]", &local);
  inet_ntop(AF_INET, &address.sin_addr, client, sizeof client);
  std::string line = stamp;
  line += " ";
  line += client;
  line += ":" + std::to_string(ntohs(address.sin_port)) + " [";
  line += record.status ? std::to_string(record.status) : "-";
  line += kNotes[static_cast<int>(record.note)];
  line += "] ";
  appendLogText(line, record.method, 16);
  line += " ";
  appendLogText(line, record.urlPath, 1000);
  char duration[32];
  std::snprintf(duration, sizeof duration, " %.1f ms", std::chrono::duration<double, std::milli>(took).count());
  line += duration;
  s.notifier->accessLog(s.notifier->self, line.c_str());
}

// Three states of the recogniser: the head ends at LF CR LF.
bool headEnds(const char *bytes, size_t length, int &state) {
  for (size_t i = 0; i < length; ++i) {
    char c = bytes[i];
    if (c == '\n' && state == 0) state = 1;
    else if (c == '\r' && state == 1) state = 2;
    else if (c == '\n' && state == 2) return true;
    else state = 0;
  }
  return false;
}

int acceptConnection(const char *programPath, const char *user, int listenSocket) {
  sockaddr_in address{};
  socklen_t addressLength = sizeof address;
  // Client sockets never block: sends that the socket cannot take go to the
  // pending list, and receives wait at most 30 seconds (receiveFromClient).
  int client = accept4(listenSocket, reinterpret_cast<sockaddr *>(&address), &addressLength,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : 1;

  // The head, and whatever part of the body came with it, must fit here.
  std::unique_ptr<char[]> head(new char[kHeadBufferSize + 1]);
  size_t held = 0;
  int state = 0;
  bool complete = false;
  for (;;) {
    ssize_t got = receiveFromClient(client, head.get() + held, kHeadBufferSize - held);
    if (got <= 0) {
      // A client that stays silent past the receive timeout gets the 400.
      bool timedOut = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (held == 0 && !timedOut) {
        close(client);
        return got == 0 ? 0 : 1;
      }
      break;
    }
    complete = headEnds(head.get() + held, got, state);
    held += got;
    if (complete || held == kHeadBufferSize) break;
  }
  auto started = std::chrono::steady_clock::now();
  AccessRecord access;
  if (!complete) {
    send(client, kIncompleteHeadAnswer, sizeof kIncompleteHeadAnswer - 1, MSG_NOSIGNAL);
    access.status = 400;
    logAccess(address, access, std::chrono::steady_clock::now() - started);
    closeClient(client);
    return 1;
  }

  char dotted[INET_ADDRSTRLEN] = "";
  if (address.sin_family == AF_INET) inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  try {
    handleRequest(programPath, head.get(), held, client, dotted, user ? user : "", &access);
  } catch (...) {
    // An aborted request has released its context on the way here.
  }
  logAccess(address, access, std::chrono::steady_clock::now() - started);

  // What the client still sent is dropped; closing drains it anyway.
  if (findPending(client)) {
    char discard[kHeadBufferSize];
    recv(client, discard, sizeof discard, MSG_DONTWAIT);
    watch(client, KORVEX_EVENT_WRITE);
  } else {
    closeClient(client);
  }
  return 0;
}

void copySetting(std::string &target, const char *text) {
  target = text ? text : "";
  if (target.size() > 255) target.resize(255);
}

} // namespace

ServerSettings &serverSettings() {
  static ServerSettings settings;
  return settings;
}

void *initServer(KorvexNotifier *notifier, unsigned message) {
  serverSettings().notifier = notifier;
  serverSettings().message = message;
  return notifier;
}

void setParams(unsigned short port, const char *docroot, const char *sysdocroot, const char *virtualdir,
               const char *accesslist) {
  ServerSettings &s = serverSettings();
  s.port = port;
  copySetting(s.documentRoot, docroot);
  copySetting(s.systemDocumentRoot, sysdocroot);
  copySetting(s.virtualDirectory, virtualdir);
  s.accessList = accesslist ? accesslist : "";
}

int startServer() {
  ServerSettings &s = serverSettings();
  if (s.listenSocket >= 0) stopServer();
  int listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenSocket < 0) {
    messageBox("Cannot open socket (address family=%d, protocol=%d). Error=%i\r\n", AF_INET, 0, errno);
    return 1;
  }
  int on = 1;
  setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(s.port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(listenSocket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    int error = errno;
    close(listenSocket);
    if (error == EADDRINUSE)
      messageBox("Socket in use. Please exit any other web server.");
    else
      messageBox("Cannot bind socket %i", error);
    return 1;
  }
  if (listen(listenSocket, kListenBacklog) != 0) {
    int error = errno;
    close(listenSocket);
    messageBox("Cannot listen socket %i", error);
    return 1;
  }
  socklen_t length = sizeof address;
  getsockname(listenSocket, reinterpret_cast<sockaddr *>(&address), &length);
  s.boundPort = ntohs(address.sin_port);
  s.listenSocket = listenSocket;
  watch(listenSocket, KORVEX_EVENT_ACCEPT);
  return 0;
}

int stopServer() {
  ServerSettings &s = serverSettings();
  if (s.listenSocket < 0) return 0;
  watch(s.listenSocket, KORVEX_EVENT_NONE);
  close(s.listenSocket);
  s.listenSocket = -1;
  s.boundPort = 0;
  return 0;
}

int checkForRequest(const char *programPath, const char *user, int socket, int event) {
  switch (event) {
  case KORVEX_EVENT_WRITE:
    continueSending(socket);
    return 0;
  case KORVEX_EVENT_ACCEPT:
    return acceptConnection(programPath ? programPath : "", user, socket);
  default:
    return 0;
  }
}

long sendToClient(int socket, const char *bytes, size_t length) {
  if (PendingOutput *p = findPending(socket)) {
    if (!appendPending(p, bytes, length)) {
      errno = ENOMEM;
      return -1;
    }
    return static_cast<long>(length);
  }
  ssize_t sent;
  do {
    sent = send(socket, bytes, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return sent;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  PendingOutput *p = newPending(socket);
  if (!p || !appendPending(p, bytes, length)) {
    if (p) freePending(p);
    errno = ENOMEM;
    return -1;
  }
  return static_cast<long>(length);
}

void messageBox(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = nullptr;
  int n = vasprintf(&text, format, args);
  va_end(args);
  const char *shown = n >= 0 ? text : "korvex: My mind is going!";
  std::fprintf(stderr, "korvex: %s\n", shown);
  ServerSettings &s = serverSettings();
  if (s.notifier && s.notifier->messageBox) s.notifier->messageBox(s.notifier->self, shown);
  if (n >= 0) std::free(text);
}

ssize_t receiveFromClient(int socket, char *buffer, size_t size) {
  for (;;) {
    ssize_t got = recv(socket, buffer, size, 0);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return got;
    if (errno == EINTR) continue;
    pollfd ready{socket, POLLIN, 0};
    int n;
    do {
      n = poll(&ready, 1, kReceiveTimeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n == 0) errno = EAGAIN;
    if (n <= 0) return -1;
  }
}

size_t pendingOutputBytes() {
  size_t total = 0;
  for (PendingOutput *p = pendingList; p; p = p->next) total += p->dataEnd - p->sendPosition;
  return total;
}
