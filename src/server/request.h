// The request handler: parses the head, checks access, maps the URL to a file
// and answers with a static file, a stored PUT or a fixed answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct RequestContext;
struct ServerSettings;
struct AccessRecord;
class CollectedBody;

// One HTTP request whose head (and body) have arrived.
struct HttpRequest {
  const ServerSettings &settings;
  const char *programPath;
  char *head; // `length` bytes
  size_t length;
  int socket;
  const char *clientAddress;
  const char *user;
  AccessRecord *access = nullptr; // learns what the access log reports
  CollectedBody *body = nullptr;  // the body bytes that did not fit in the head buffer
};
// Runs one whole request through the request driver; the context is gone
// when it returns.
void handleRequest(const HttpRequest &request);

// A complete head, asked before any of its body is stored.
struct BodyQuestion {
  const ServerSettings &settings;
  const char *programPath;
  const char *head; // terminated at `length`
  size_t length;
  const char *clientAddress;
  const char *user;
  int socket; // the connection's, for the address it came in on
};
// Whether the request will read its body. A request refused by the access
// list or by its target, one whose target is missing, and one whose body is
// over maxbody read none: they are answered at once.
bool requestReadsBody(const BodyQuestion &question);

// The 503 reason of a request whose body could not be kept.
constexpr char kBodyNotStored[] = "The request body could not be stored: ";

// For a front end that fills the environment itself (FastCGI) and serves
// only pages: the page file's configuration, its debug directory (a
// development view, for a client that may debug), then the page request as
// an HTTP one would run it. The status of the answer.
int runPageFile(RequestContext &ctx, const char *programPath, const std::string &filePath);

// Maps a URL path to a file path under the settings' document roots; empty
// when the result would not fit in 1024 bytes.
std::string mapUrlToFile(const ServerSettings &settings, std::string_view urlPath);

// The URL path with every "%XX" decoded (other "%" stay as they are); none
// when a decoded byte is a NUL or a "/", which no file name segment holds.
std::optional<std::string> decodeUrlPath(std::string_view urlPath);

// True when the URL path has a ".." segment.
bool hasDotDotSegment(std::string_view urlPath);

// The extension of a file path: from the last "." or "/" to the end.
std::string_view fileExtension(std::string_view path);

// 201, 204 or 500.
int storePut(RequestContext &ctx);
