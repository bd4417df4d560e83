#include "server/listener.h"

#include <arpa/inet.h>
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
#include <optional>
#include <vector>

#include "core/environment.h"
#include "core/system_paths.h"
#include "server/connection.h"
#include "server/request.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReceiveChunk = 65536;
constexpr int kListenBacklog = 1000;

constexpr char kIncompleteHeadAnswer[] =
    "HTTP/1.0 400 Bad Request\nServer: korvex\nConnection: close\nContent-Type: text/html\n\r\n"
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>Bad Request</H1></BODY></HTML>";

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

// Connections whose request is still arriving, oldest first. Each has its
// own deadline; the event loop's timer wakes us for the earliest.
std::vector<std::unique_ptr<Connection>> collecting;
std::optional<Clock::time_point> timerArmedFor;

Connection *findCollecting(int socket) {
  for (const auto &c : collecting)
    if (c->socket == socket) return c.get();
  return nullptr;
}

std::unique_ptr<Connection> takeCollecting(const Connection &c) {
  auto it = std::find_if(collecting.begin(), collecting.end(), [&c](const auto &p) { return p.get() == &c; });
  std::unique_ptr<Connection> taken = std::move(*it);
  collecting.erase(it);
  return taken;
}

Clock::time_point deadlineOf(const Connection &c) {
  const ServerSettings &s = serverSettings();
  if (c.stage == Stage::Head) return c.acceptedAt + s.collectTimeout;
  return std::min(c.lastActivity + s.collectTimeout, c.windowStart + s.bodyRateWindow);
}

void armTimer() {
  ServerSettings &s = serverSettings();
  std::optional<Clock::time_point> earliest = earliestWritingDeadline();
  for (const auto &c : collecting)
    if (!earliest || deadlineOf(*c) < *earliest) earliest = deadlineOf(*c);
  if (earliest == timerArmedFor) return;
  timerArmedFor = earliest;
  if (!s.notifier || !s.notifier->setTimer) return;
  int milliseconds = -1;
  if (earliest) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now()).count();
    milliseconds = static_cast<int>(std::clamp<long long>(wait, 0, 24 * 3600 * 1000));
  }
  s.notifier->setTimer(s.notifier->self, milliseconds);
}

// A head that did not end in time, or not within the buffer, gets the fixed
// answer.
int answerIncompleteHead(std::unique_ptr<Connection> c) {
  send(c->socket, kIncompleteHeadAnswer, sizeof kIncompleteHeadAnswer - 1, MSG_NOSIGNAL);
  AccessRecord access;
  access.status = 400;
  logAccess(c->address, access, {});
  closeClient(c->socket);
  return 1;
}

// A body that stopped arriving: the request does not run.
void dropStalledBody(std::unique_ptr<Connection> c) {
  int client = c->socket;
  logAccess(c->address, {0, c->method, c->urlPath, AccessNote::Aborted}, {});
  c.reset();
  closeClient(client);
}

void expireConnections() {
  closeExpiredWriting();
  auto now = Clock::now();
  for (size_t i = 0; i < collecting.size();) {
    if (now < deadlineOf(*collecting[i])) {
      ++i;
      continue;
    }
    std::unique_ptr<Connection> expired = std::move(collecting[i]);
    collecting.erase(collecting.begin() + static_cast<long>(i));
    if (expired->stage == Stage::Head) answerIncompleteHead(std::move(expired));
    else dropStalledBody(std::move(expired));
  }
}

// At the cap, the connection that has been quiet longest makes room: one
// whose request is arriving is closed without an answer, as it has not sent
// a whole request; one whose answer is going out is cut short.
bool closeQuietest() {
  auto quietest = std::min_element(collecting.begin(), collecting.end(), [](const auto &a, const auto &b) {
    return a->lastActivity < b->lastActivity;
  });
  std::optional<Clock::time_point> quietSince;
  if (quietest != collecting.end()) quietSince = (*quietest)->lastActivity;
  if (closeQuietestWriting(quietSince)) return true;
  if (quietest == collecting.end()) return false;
  closeClient((*quietest)->socket);
  collecting.erase(quietest);
  return true;
}

void runConnection(const char *programPath, const char *user, std::unique_ptr<Connection> c) {
  int client = c->socket;
  std::string dotted = dottedAddress(*c);
  auto started = Clock::now();
  AccessRecord access;
  handleRequest(
      {serverSettings(), programPath, c->head.get(), c->held, client, dotted.c_str(), user, &access, &c->body});
  logAccess(c->address, access, Clock::now() - started);
  // The spill file goes before the client learns that the request is over.
  c.reset();

  // What the client still sent is dropped; closing drains it anyway.
  if (hasPendingOutput(client)) {
    char discard[kHeadBufferSize];
    recv(client, discard, sizeof discard, MSG_DONTWAIT);
    sendRestLater(client);
  } else {
    closeClient(client);
  }
}

// Read-ready on a collecting connection: take what arrived; run the request
// once head and body are complete.
int readConnection(const char *programPath, const char *user, Connection &c) {
  static char received[kReceiveChunk];
  ssize_t got;
  do {
    got = recv(c.socket, received, sizeof received, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (got <= 0) {
    // The client stopped sending: a complete head runs with what came of
    // the body; a partial head is incomplete; nothing at all is just closed.
    if (headComplete(c)) {
      runConnection(programPath, user, takeCollecting(c));
      return 0;
    }
    if (c.held > 0) return answerIncompleteHead(takeCollecting(c));
    closeClient(takeCollecting(c)->socket);
    return got == 0 ? 0 : 1;
  }
  c.lastActivity = Clock::now();
  ServerSettings &s = serverSettings();
  auto readsBody = [programPath, user](const Connection &head) {
    std::string client = dottedAddress(head);
    return requestReadsBody(
        {serverSettings(), programPath, head.head.get(), head.held, client.c_str(), user, head.socket});
  };
  BodyRules rules{readsBody, s.bodyRateBytes, s.bodyMemoryLimit,
                  s.spillDirectory.empty() ? systemTempDirectory() : s.spillDirectory};
  switch (collectBytes(c, received, static_cast<size_t>(got), rules)) {
  case Collected::More: return 0;
  case Collected::HeadTooLong: return answerIncompleteHead(takeCollecting(c));
  case Collected::Ready: break;
  }
  runConnection(programPath, user, takeCollecting(c));
  return 0;
}

int acceptConnection(const char *programPath, const char *user, int listenSocket) {
  if (collecting.size() + writingConnections() >= std::max<size_t>(serverSettings().connectionLimit, 1))
    closeQuietest();
  sockaddr_in address{};
  socklen_t addressLength = sizeof address;
  // Client sockets never block: sends that the socket cannot take go to the
  // pending list, and receives happen when the loop reports bytes.
  auto acceptOne = [&] {
    return accept4(listenSocket, reinterpret_cast<sockaddr *>(&address), &addressLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
  };
  int client = acceptOne();
  if (client < 0 && (errno == EMFILE || errno == ENFILE) && closeQuietest()) client = acceptOne();
  if (client < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : 1;

  auto c = std::make_unique<Connection>();
  c->socket = client;
  c->address = address;
  c->acceptedAt = c->lastActivity = Clock::now();
  Connection &accepted = *c;
  collecting.push_back(std::move(c));
  watchSocket(client, KORVEX_EVENT_READ);
  // The head often comes with the connection.
  return readConnection(programPath, user, accepted);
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

void watchSocket(int socket, int events) {
  ServerSettings &s = serverSettings();
  if (s.notifier && s.notifier->watch) s.notifier->watch(s.notifier->self, socket, events);
}

// Shuts the write side, drains what the client still sends, then closes, so
// the kernel does not reset the connection while our last bytes travel.
void closeClient(int socket) {
  watchSocket(socket, KORVEX_EVENT_NONE);
  shutdown(socket, SHUT_WR);
  char scratch[1024];
  while (recv(socket, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  close(socket);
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

bool setBindAddress(const char *address) {
  in_addr parsed{};
  if (!address || inet_pton(AF_INET, address, &parsed) != 1) return false;
  serverSettings().bindAddress = parsed.s_addr;
  return true;
}

bool setMaxBody(long long bytes) {
  if (bytes < 0) return false;
  serverSettings().maxBody = bytes;
  return true;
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
  address.sin_addr.s_addr = s.bindAddress;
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
  watchSocket(listenSocket, KORVEX_EVENT_ACCEPT);
  return 0;
}

int stopServer() {
  ServerSettings &s = serverSettings();
  if (s.listenSocket < 0) return 0;
  watchSocket(s.listenSocket, KORVEX_EVENT_NONE);
  close(s.listenSocket);
  s.listenSocket = -1;
  s.boundPort = 0;
  for (const auto &c : collecting) closeClient(c->socket);
  collecting.clear();
  armTimer();
  return 0;
}

int checkForRequest(const char *programPath, const char *user, int socket, int event) {
  if (!programPath) programPath = "";
  if (!user) user = "";
  int result = 0;
  switch (event) {
  case KORVEX_EVENT_WRITE:
    continueSending(socket);
    break;
  case KORVEX_EVENT_READ:
    if (Connection *c = findCollecting(socket)) result = readConnection(programPath, user, *c);
    break;
  case KORVEX_EVENT_ACCEPT:
    result = acceptConnection(programPath, user, socket);
    break;
  case KORVEX_EVENT_TIMER:
    timerArmedFor.reset(); // spent; armed again below
    break;
  default:
    break;
  }
  expireConnections();
  armTimer();
  return result;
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

size_t collectingConnections() { return collecting.size(); }
