// Reading a request body: first the bytes that came with the head, then the
// socket, never more than Content-Length.
#pragma once

#include <cstddef>

struct RequestContext;

// Prepares the reader; a POST or PUT without Content-Length ends the request.
void startBody(RequestContext &ctx);

// Reads up to `size` bytes; returns as soon as an eighth of `size` arrived.
// 0 means the body is over.
size_t readBody(RequestContext &ctx, char *buffer, size_t size);
