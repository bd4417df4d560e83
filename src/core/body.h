// Reading a request body: first the bytes that came with the head, then the
// rest the listener collected, never more than Content-Length.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

struct RequestContext;

constexpr char kMissingContentLength[] = "POST misses Content-Length header";

// The body length a Content-Length value announces; 0 without one.
long long announcedBodyLength(std::optional<std::string_view> contentLength);

// The request method is exactly `name` ("GET", "HEAD", "POST", "PUT").
bool isMethod(const RequestContext &ctx, std::string_view name);

// How many bytes of form input the request announces: the query string's
// length for a GET or HEAD, Content-Length for POST and PUT, 0 otherwise.
size_t expectedFormLength(const RequestContext &ctx);

// Prepares the reader; a POST or PUT without Content-Length ends the request.
void startBody(RequestContext &ctx);

// Reads up to `size` bytes; returns as soon as an eighth of `size` arrived.
// 0 means the body is over.
size_t readBody(RequestContext &ctx, char *buffer, size_t size);
