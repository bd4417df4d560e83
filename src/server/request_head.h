// Reading a request head: the request line and the header fields, into the
// request's environment or into a summary the listener reads before the
// request runs. Both follow the same rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

struct RequestContext;
struct Environment;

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

// Parses the request line and header fields into the environment; false for
// a malformed head.
bool parseRequestHead(RequestContext &ctx, const char *head, size_t length);

// None for a head that parseRequestHead refuses.
std::optional<HeadSummary> summarizeHead(const char *head, size_t length);

// A request header field as the head parser stores it: in the header tuple,
// and in its field of the environment for the ones it knows (Accept,
// User-Agent, Cookie, Host, ...).
void storeRequestHeader(Environment &env, std::string_view name, std::string_view value);
