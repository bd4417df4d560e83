// Ending a request early: the error log and the request abort.
#pragma once

#include <string_view>

struct RequestContext;

// Thrown by abortRequest; the listener's guard catches it after the request
// context has been released on the way out.
struct RequestAborted {};

// Appends one line to the configured error log; nothing without one.
void writeErrorLog(RequestContext &ctx, std::string_view message);

// Logs "korvex request exited: <message>", flushes the client output and
// unwinds to the listener. Does not return.
[[noreturn]] void abortRequest(RequestContext &ctx, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
