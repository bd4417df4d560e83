#include "core/environment.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/general.h"

namespace {

Environment &envOf(RequestContext &ctx) { return *ctx.env; }


// A field of the head stays one line whatever its text holds: a CR or LF
// (from a URL, say) is sent as a blank, so no text adds a field of its own.
void appendHeaderText(std::string &head, std::string_view text) {
  size_t start = head.size();
  head += text;
  for (size_t at = head.find_first_of("\r\n", start); at != std::string::npos; at = head.find_first_of("\r\n", at))
    head[at] = ' ';
}

// --- client sink: an 8096-byte buffer in the environment, never allocating

void clientWrite(RequestContext &ctx, const char *bytes, size_t length) {
  Environment &env = envOf(ctx);
  while (length > 0) {
    if (env.clientBufferUsed == kClientBufferSize) flushClient(ctx);
    size_t room = kClientBufferSize - env.clientBufferUsed;
    size_t n = length < room ? length : room;
    std::memcpy(env.clientBuffer + env.clientBufferUsed, bytes, n);
    env.clientBufferUsed += n;
    bytes += n;
    length -= n;
  }
}

void clientVformat(RequestContext &ctx, const char *format, va_list args) {
  Environment &env = envOf(ctx);
  int n = std::vsnprintf(env.formatScratch, kFormatScratchSize, format, args);
  if (n < 0) return;
  // Formatted writes to the client are cut at 4095 characters.
  size_t length = static_cast<size_t>(n) < kFormatScratchSize ? n : kFormatScratchSize - 1;
  clientWrite(ctx, env.formatScratch, length);
}

void clientPutChar(RequestContext &ctx, char c) { clientWrite(ctx, &c, 1); }
void clientPutString(RequestContext &ctx, const char *text) { clientWrite(ctx, text, std::strlen(text)); }
void clientFlush(RequestContext &ctx) { flushClient(ctx); }

// --- file sink

void fileVformat(RequestContext &ctx, const char *format, va_list args) {
  std::vfprintf(envOf(ctx).sink.file, format, args);
}
void filePutChar(RequestContext &ctx, char c) { std::fputc(c, envOf(ctx).sink.file); }
void filePutString(RequestContext &ctx, const char *text) { std::fputs(text, envOf(ctx).sink.file); }
void fileWrite(RequestContext &ctx, const char *bytes, size_t length) {
  std::fwrite(bytes, 1, length, envOf(ctx).sink.file);
}
void fileFlush(RequestContext &ctx) {
  Environment &env = envOf(ctx);
  if (env.sink.file) std::fclose(env.sink.file);
  env.sink.file = nullptr;
}

// --- collecting sink

void collectVformat(RequestContext &ctx, const char *format, va_list args) {
  std::string scratch(128, '\0');
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(scratch.data(), scratch.size(), format, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < scratch.size()) {
      envOf(ctx).sink.target->append(scratch.data(), n);
      return;
    }
    scratch.resize(scratch.size() * 2);
  }
}
void collectPutChar(RequestContext &ctx, char c) { envOf(ctx).sink.target->push_back(c); }
void collectPutString(RequestContext &ctx, const char *text) { envOf(ctx).sink.target->append(text); }
void collectWrite(RequestContext &ctx, const char *bytes, size_t length) {
  envOf(ctx).sink.target->append(bytes, length);
}

// --- discarding sink

void discardVformat(RequestContext &, const char *, va_list) {}
void discardPutChar(RequestContext &, char) {}
void discardPutString(RequestContext &, const char *) {}
void discardWrite(RequestContext &, const char *, size_t) {}
void noFlush(RequestContext &) {}

constexpr SinkOps kClientSink{clientVformat, clientPutChar, clientPutString, clientWrite, clientFlush};
constexpr SinkOps kFileSink{fileVformat, filePutChar, filePutString, fileWrite, fileFlush};
constexpr SinkOps kCollectingSink{collectVformat, collectPutChar, collectPutString, collectWrite, noFlush};
constexpr SinkOps kDiscardingSink{discardVformat, discardPutChar, discardPutString, discardWrite, noFlush};

// A HEAD request is answered like a GET with the head alone: of `length`
// bytes leaving, how many still belong to the head, which ends at LF CR LF.
size_t headPart(Environment &env, const char *bytes, size_t length) {
  constexpr std::string_view kHeadEnd = "\n\r\n";
  if (env.method != "HEAD") return length;
  size_t n = 0;
  for (auto &matched = env.headEndMatched; n < length && matched < 3; ++n) {
    if (bytes[n] == kHeadEnd[matched]) ++matched;
    else matched = bytes[n] == '\n' ? 1 : 0;
  }
  return n;
}

// The status of "HTTP/1.x NNN ..."; 0 for anything else.
int statusOfHead(std::string_view bytes) {
  if (bytes.size() < 12 || !bytes.starts_with("HTTP/1.") || bytes[8] != ' ') return 0;
  int status = 0;
  for (char c : bytes.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

} // namespace

void createEnvironment(RequestContext &ctx) {
  // Default-initialised: the client buffer and the formatting scratch need no zeroing.
  ctx.env.reset(new Environment);
  useClientSink(ctx);
}

void destroyEnvironment(RequestContext &ctx) { ctx.env.reset(); }

std::optional<std::string_view> cgiVariable(const RequestContext &ctx, std::string_view name) {
  const Environment &env = *ctx.env;
  using Opt = std::optional<std::string_view>;
  if (name == "HTTP_COOKIE") return env.cookie;
  if (name == "REQUEST_METHOD") return Opt(env.method);
  if (name == "QUERY_STRING") return env.queryString;
  if (name == "CONTENT_LENGTH") return env.contentLength;
  if (name == "REMOTE_HOST") return Opt(env.remoteHost);
  if (name == "HTTP_ACCEPT") return env.accept;
  if (name == "SERVER_NAME") return Opt(env.serverName);
  if (name == "SERVER_PORT") return Opt(env.serverPort);
  if (name == "PATH_INFO") return Opt(env.urlPath);
  if (name == "REMOTE_ADDR") return Opt(env.clientAddress);
  if (name == "REMOTE_USER") return Opt(env.remoteUser);
  if (name == "HTTP_USER_AGENT") return env.userAgent;
  if (name == "HTTP_REFERER") return env.referer;
  if (name == "HTTP_ACCEPT_LANGUAGE") return env.acceptLanguage;
  if (name == "SERVER_SOFTWARE") return Opt("korvex");
  if (name == "SERVER_ADMIN") return env.configuration ? env.configuration->admin() : Opt();
  if (name == "SERVER_PROTOCOL") return Opt("http/1.0");
  return std::nullopt;
}

std::string_view localUrl(const RequestContext &ctx) { return ctx.env->urlPath; }

const Configuration &configurationInForce(const RequestContext &ctx) {
  if (ctx.env && ctx.env->configuration) return *ctx.env->configuration;
  static const Configuration defaults = [] {
    Configuration config;
    applyDefaults(config);
    return config;
  }();
  return defaults;
}
std::optional<std::string_view> remoteUser(const RequestContext &ctx) {
  if (ctx.env->remoteUser.empty()) return std::nullopt;
  return ctx.env->remoteUser;
}
std::string_view remoteAddress(const RequestContext &ctx) { return ctx.env->clientAddress; }
std::optional<std::string_view> userAgent(const RequestContext &ctx) { return ctx.env->userAgent; }
std::optional<std::string_view> referer(const RequestContext &ctx) { return ctx.env->referer; }

std::optional<std::string_view> requestHeader(const RequestContext &ctx, std::string_view name) {
  for (const auto &[field, value] : ctx.env->requestHeaders.fields)
    if (equalsIgnoringCase(field, name)) return std::string_view(value);
  return std::nullopt;
}

void setResponseHeader(RequestContext &ctx, std::string_view name, std::optional<std::string_view> value) {
  auto &fields = envOf(ctx).responseHeaders.fields;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->first != name) continue;
    if (value)
      it->second.assign(*value);
    else
      fields.erase(it);
    return;
  }
  if (value) fields.emplace_back(std::string(name), std::string(*value));
}

void setContentType(RequestContext &ctx, std::optional<std::string_view> v) { setResponseHeader(ctx, "Content-type", v); }
void setCookieHeader(RequestContext &ctx, std::optional<std::string_view> v) { setResponseHeader(ctx, "Set-cookie", v); }
void setLocation(RequestContext &ctx, std::optional<std::string_view> v) { setResponseHeader(ctx, "Location", v); }
void setExpires(RequestContext &ctx, std::optional<std::string_view> v) { setResponseHeader(ctx, "Expires", v); }
void setLastModified(RequestContext &ctx, std::optional<std::string_view> v) { setResponseHeader(ctx, "Last-Modified", v); }

std::string httpDate(time_t time) {
  static constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm utc;
  gmtime_r(&time, &utc);
  char text[128];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

void writeCacheLine(RequestContext &ctx) {
  auto agent = userAgent(ctx);
  if (agent && agent->find("MSIE") != std::string_view::npos)
    sinkWrite(ctx, "Expires: " + httpDate(time(nullptr)) + "\r\n");
  else
    sinkPutString(ctx, "pragma: no-cache\r\n");
}

void sendResponseHead(RequestContext &ctx) {
  Environment &env = envOf(ctx);
  if (env.headSent) return;
  env.headSent = true;
  toClient(ctx, true);
  if (ctx.page.emptyDocument) {
    sinkPutString(ctx, "HTTP/1.1 200 OK\r\nServer: korvex\r\n");
    writeCacheLine(ctx);
    sinkPutString(ctx, "Content-Length: 0\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n");
    sinkFlush(ctx);
    return;
  }
  sendStatusHead(ctx, ctx.page.redirect ? "HTTP/1.0 302 Found\r\n" : "HTTP/1.0 200 OK\r\n");
}

void sendStatusHead(RequestContext &ctx, std::string_view statusLine) {
  Environment &env = envOf(ctx);
  env.headSent = true;
  toClient(ctx, true);
  std::string head(statusLine);
  head += "Server: korvex\r\nConnection: close\r\n";
  for (const auto &[name, value] : env.responseHeaders.fields) {
    appendHeaderText(head, name);
    head += ": ";
    appendHeaderText(head, value);
    head += "\r\n";
  }
  head += "\r\n";
  sinkWrite(ctx, head);
  toClient(ctx, false);
}

void sendErrorHead(RequestContext &ctx, std::string_view statusLine) {
  Environment &env = envOf(ctx);
  if (!env.headSent) {
    sendStatusHead(ctx, statusLine);
    return;
  }
  if (env.answerLeft) return;
  std::string_view waiting(env.clientBuffer, env.clientBufferUsed);
  size_t end = waiting.find("\r\n");
  if (!waiting.starts_with("HTTP/") || end == std::string_view::npos) return;
  size_t old = end + 2, rest = env.clientBufferUsed - old;
  if (statusLine.size() + rest > kClientBufferSize) return;
  std::memmove(env.clientBuffer + statusLine.size(), env.clientBuffer + old, rest);
  std::memcpy(env.clientBuffer, statusLine.data(), statusLine.size());
  env.clientBufferUsed = statusLine.size() + rest;
}

void useClientSink(RequestContext &ctx) { envOf(ctx).sink = OutputSink{&kClientSink, nullptr, nullptr}; }
void useFileSink(RequestContext &ctx, FILE *file) { envOf(ctx).sink = OutputSink{&kFileSink, file, nullptr}; }
void useDiscardingSink(RequestContext &ctx) { envOf(ctx).sink = OutputSink{&kDiscardingSink, nullptr, nullptr}; }
void useCollectingSink(RequestContext &ctx, std::string &target) {
  envOf(ctx).sink = OutputSink{&kCollectingSink, nullptr, &target};
}
OutputSink saveSink(const RequestContext &ctx) { return ctx.env->sink; }
void restoreSink(RequestContext &ctx, const OutputSink &saved) { envOf(ctx).sink = saved; }

void toClient(RequestContext &ctx, bool on) {
  if (on) {
    useClientSink(ctx);
    return;
  }
  // Off returns the output to the debug window's file while that is active.
  if (FILE *file = debugWindowOutput(ctx.errors)) useFileSink(ctx, file);
}

void sinkPrintf(RequestContext &ctx, const char *format, ...) {
  va_list args;
  va_start(args, format);
  envOf(ctx).sink.ops->vformat(ctx, format, args);
  va_end(args);
}
void sinkPutChar(RequestContext &ctx, char c) { envOf(ctx).sink.ops->putChar(ctx, c); }
void sinkPutString(RequestContext &ctx, const char *text) { envOf(ctx).sink.ops->putString(ctx, text); }
void sinkWrite(RequestContext &ctx, std::string_view bytes) {
  envOf(ctx).sink.ops->write(ctx, bytes.data(), bytes.size());
}
void sinkFlush(RequestContext &ctx) { envOf(ctx).sink.ops->flush(ctx); }

void noteAccess(RequestContext &ctx, AccessNote note) {
  AccessRecord *access = ctx.env ? ctx.env->access : nullptr;
  if (access && access->note == AccessNote::None) access->note = note;
}

long sendOnSocket(Environment &env, const char *bytes, size_t length) {
  ssize_t sent;
  do {
    sent = ::send(env.socket, bytes, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

bool withdrawUnsentAnswer(RequestContext &ctx) {
  Environment &env = envOf(ctx);
  if (env.answerLeft) return false;
  env.clientBufferUsed = 0;
  env.headSent = false;
  return true;
}

int flushClient(RequestContext &ctx) {
  Environment &env = envOf(ctx);
  if (env.clientBufferUsed == 0) return 0;
  size_t length = env.clientBufferUsed;
  env.clientBufferUsed = 0;
  // Every answer starts with its status line, whichever code wrote it: the
  // first bytes sent tell the access log the status.
  if (env.access && env.access->status == 0) env.access->status = statusOfHead({env.clientBuffer, length});
  env.answerLeft = true;
  if (env.clientGone) return -1;
  const char *bytes = env.clientBuffer;
  length = headPart(env, bytes, length);
  while (length > 0) {
    long sent = env.send(env, bytes, length);
    if (sent < 0) {
      int error = errno;
      env.clientGone = true; // nothing more can reach this client
      if (env.aborting) return -1;
      if (error == ECONNABORTED || error == ECONNRESET || error == EPIPE)
        abortRequest(ctx, "Broken Pipe (probably STOP Button pressed)");
      abortRequest(ctx, "Cannot write to client, error code %d, error message: %s", error, std::strerror(error));
    }
    bytes += sent;
    length -= sent;
  }
  return 0;
}
