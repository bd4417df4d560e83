// The request environment: the parsed request, its CGI variables, the
// response head and the output sink every byte of the response passes
// through.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/posix_file.h"

struct RequestContext;
struct Configuration;
class CollectedBody;

// Header fields in the order they were set. Request header names compare
// without regard to ASCII case; response header names are case-sensitive
// ("Content-type" and "Content-Type" are two fields).
struct HeaderFields {
  std::vector<std::pair<std::string, std::string>> fields;
};

// The six operations of an output sink; the varargs write is `sinkPrintf`
// over `vformat`.
struct SinkOps {
  void (*vformat)(RequestContext &ctx, const char *format, va_list args);
  void (*putChar)(RequestContext &ctx, char c);
  void (*putString)(RequestContext &ctx, const char *text);
  void (*write)(RequestContext &ctx, const char *bytes, size_t length);
  void (*flush)(RequestContext &ctx);
};

// The current sink; copied whole to save and restore it.
struct OutputSink {
  const SinkOps *ops = nullptr;
  FILE *file = nullptr;          // file sink
  std::string *target = nullptr; // collecting sink
};

// What the access log says about a request; the listener owns it, so it
// outlives a request that ends early.
enum class AccessNote { None, Compile, Error, Aborted };
struct AccessRecord {
  int status = 0; // of the status line sent; 0 while none was
  std::string method, urlPath;
  AccessNote note = AccessNote::None;
};

// The end of an answer taken from a file: `length` bytes from `offset`, out
// of the file cache's copy when it holds the file, else read from `file`.
struct FilePart {
  std::shared_ptr<const std::string> bytes;
  FileDescriptor file{-1};
  off_t offset = 0;
  off_t length = 0;
};

constexpr size_t kClientBufferSize = 8096;
constexpr size_t kFormatScratchSize = 4096;

struct Environment;

// Sends on the environment's socket, waiting until it takes the bytes; the
// number of bytes taken or -1 (errno tells why).
long sendOnSocket(Environment &env, const char *bytes, size_t length);

struct Environment {
  // The request as parsed; views point into the head buffer.
  std::string_view method;
  std::string_view urlPath;
  std::optional<std::string_view> queryString;
  std::string_view protocol;
  std::optional<std::string_view> accept, userAgent, acceptLanguage, cookie, contentLength, referer;
  std::string serverName = "localhost";
  std::string serverPort;
  std::string urlPathStore; // the URL path once "index.kvx" was appended
  std::string clientAddress;
  std::string remoteHost;
  std::string remoteUser;
  int socket = -1;
  // How the client's bytes leave: the listener queues what its socket cannot
  // take at once, a FastCGI front end wraps them in records for its web
  // server (with `sendTarget`, its own); the default sends on the socket
  // and waits.
  long (*send)(Environment &env, const char *bytes, size_t length) = sendOnSocket;
  void *sendTarget = nullptr;
  // Takes the end of a static file's answer, after what was sent, to read
  // it as the client takes it; null: the file is copied through the sink.
  void (*sendFile)(Environment &env, FilePart part) = nullptr;
  // Development requests (source display, page editing, include
  // preprocessing, debug window files, the component editor) are served;
  // a production front end switches them off.
  bool developmentRequests = true;
  // Why this request may neither store a file nor reach a development page:
  // it names a host that is not this server, or it comes from a page of
  // another site. Empty when it may; the front end decides.
  std::string_view developmentRefusal;
  // The file a URL path names under the front end's document roots; empty
  // when it names none. The server's contexts map by the settings of
  // SetParams; without a mapping no URL names a file.
  std::string (*mapUrlToFile)(std::string_view urlPath) = nullptr;
  AccessRecord *access = nullptr; // none outside the listener
  std::uint64_t startedNs = 0;    // when the request's head was read (profileClock)

  HeaderFields requestHeaders;
  HeaderFields responseHeaders;
  const char *bodyPosition = nullptr; // bytes of the body that came with the head
  const char *bodyEnd = nullptr;
  CollectedBody *collectedBody = nullptr; // the rest of the body, once the head buffer is read
  bool clientGone = false;
  bool aborting = false; // an abort is flushing; a failing send must not abort again

  // Body reader
  bool bodyStarted = false;
  long long bodyRemaining = 0;

  OutputSink sink;
  char clientBuffer[kClientBufferSize];
  size_t clientBufferUsed = 0;
  char formatScratch[kFormatScratchSize];

  const Configuration *configuration = nullptr;
  const Configuration *savedConfiguration = nullptr;
  bool headSent = false;
  bool answerLeft = false; // bytes of the answer have gone to the client
  int headEndMatched = 0;  // of the LF CR LF that ends the head sent, for a HEAD request
  int status = 0;
  // The page declared its content as "text/html" (the default) or as some
  // other type (http_content_type); the output formats ask.
  bool htmlContent = true;
};

void createEnvironment(RequestContext &ctx);
void destroyEnvironment(RequestContext &ctx);

// CGI variables by name (exact, upper case); none for unknown names and
// unset values.
std::optional<std::string_view> cgiVariable(const RequestContext &ctx, std::string_view name);
std::string_view localUrl(const RequestContext &ctx);
// The configuration in force: the page's once loaded; until then, and for
// contexts outside the server, the defaults (secure and includeall on, no
// include path).
const Configuration &configurationInForce(const RequestContext &ctx);
std::optional<std::string_view> remoteUser(const RequestContext &ctx);
std::string_view remoteAddress(const RequestContext &ctx);
std::optional<std::string_view> userAgent(const RequestContext &ctx);
std::optional<std::string_view> referer(const RequestContext &ctx);
std::optional<std::string_view> requestHeader(const RequestContext &ctx, std::string_view name);

// Response head
void setResponseHeader(RequestContext &ctx, std::string_view name, std::optional<std::string_view> value);
void setContentType(RequestContext &ctx, std::optional<std::string_view> value);
void setCookieHeader(RequestContext &ctx, std::optional<std::string_view> value);
void setLocation(RequestContext &ctx, std::optional<std::string_view> value);
void setExpires(RequestContext &ctx, std::optional<std::string_view> value);
void setLastModified(RequestContext &ctx, std::optional<std::string_view> value);
void sendResponseHead(RequestContext &ctx);
// The head with its own status line ("HTTP/1.0 206 Partial Content\r\n"),
// the server lines and the response header fields.
void sendStatusHead(RequestContext &ctx, std::string_view statusLine);
// The head of an error answer: sent with this status line when none was,
// or put in place of the status line of the head still waiting in the
// client buffer; once bytes of the answer have left, their status stands.
void sendErrorHead(RequestContext &ctx, std::string_view statusLine);
void writeCacheLine(RequestContext &ctx);
std::string httpDate(time_t time);

// Output sinks
void useClientSink(RequestContext &ctx);
void useFileSink(RequestContext &ctx, FILE *file);
void useDiscardingSink(RequestContext &ctx);
void useCollectingSink(RequestContext &ctx, std::string &target);
OutputSink saveSink(const RequestContext &ctx);
void restoreSink(RequestContext &ctx, const OutputSink &saved);
void toClient(RequestContext &ctx, bool on);

void sinkPrintf(RequestContext &ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));
void sinkPutChar(RequestContext &ctx, char c);
void sinkPutString(RequestContext &ctx, const char *text);
void sinkWrite(RequestContext &ctx, std::string_view bytes);
void sinkFlush(RequestContext &ctx);

// Marks the request for the access log; a note already set stays.
void noteAccess(RequestContext &ctx, AccessNote note);

// Sends what the client buffer holds; a failed send ends the request.
int flushClient(RequestContext &ctx);
// Forgets the head and the output that wait in the client buffer, so that
// another answer can take their place; false when bytes of the answer have
// left already.
bool withdrawUnsentAnswer(RequestContext &ctx);
