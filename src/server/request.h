// The request handler: parses the head, checks access, maps the URL to a file
// and answers with a static file, a stored PUT or a fixed answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct RequestContext;
struct AccessRecord;
class CollectedBody;

// Runs one whole request; the context is gone when it returns or unwinds.
// `access` (may be null) learns what the access log reports; `body` (may be
// null) holds the body bytes that did not fit in the head buffer.
void handleRequest(const char *programPath, char *head, size_t length, int socket, const char *clientAddress,
                   const char *user, AccessRecord *access = nullptr, CollectedBody *body = nullptr);

// A complete head, asked before any of its body is stored.
struct BodyQuestion {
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
// A request header field as the head parser stores it: in the header tuple,
// and in its field of the environment for the ones it knows (Accept,
// User-Agent, Cookie, Host, ...).
struct Environment;
void storeRequestHeader(Environment &env, std::string_view name, std::string_view value);

// Parses the request line and header fields into the environment; false for
// a malformed head.
bool parseRequestHead(RequestContext &ctx, const char *head, size_t length);

// The request line; views point into the head.
struct RequestLine {
  std::string_view method, urlPath;
  std::optional<std::string_view> queryString;
  std::string_view protocol;
};

// What the listener learns from a complete head before the request runs,
// read by the same rules as parseRequestHead.
struct HeadSummary {
  RequestLine line;
  std::optional<std::string_view> contentLength;
  size_t bodyStart = 0; // offset of the first body byte in the head buffer
};
// None for a head that parseRequestHead refuses.
std::optional<HeadSummary> summarizeHead(const char *head, size_t length);

// Maps a URL path to a file path under the document roots; empty when the
// result would not fit in 1024 bytes.
std::string mapUrlToFile(std::string_view urlPath);

// The URL path with every "%XX" decoded (other "%" stay as they are); none
// when a decoded byte is a NUL or a "/", which no file name segment holds.
std::optional<std::string> decodeUrlPath(std::string_view urlPath);

// True when the URL path has a ".." segment.
bool hasDotDotSegment(std::string_view urlPath);

// The extension of a file path: from the last "." or "/" to the end.
std::string_view fileExtension(std::string_view path);

// 201, 204 or 500.
int storePut(RequestContext &ctx);
