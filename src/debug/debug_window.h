// The debug window: for developers with `debugwindow` on, the page's output
// is collected in a file and sent when the page ends, and an error page goes
// into a file of its own that a small window of the browser shows, so the
// page itself stays readable.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/errors.h"

struct RequestContext;


// Before the page runs: with `debugwindow` on and debugging allowed, the
// page's output goes to a new file in `shelltemp`. When that file cannot be
// made the client is told why and the request ends.
void prepareDebugWindow(RequestContext &ctx);

// The page has ended (or failed): its output is copied to the client, the
// file removed, and output stays at the client.
void finishDebugWindow(RequestContext &ctx);


// Error output from now on goes to the error file, and the client gets the
// script that opens the window showing it. False when the mode is not on
// (error output stays where it is); when the file cannot be made, the client
// is told why and error output stays at the client.
bool beginDebugWindowErrors(RequestContext &ctx);
// Closes the error file and gives the output back.
void endDebugWindowErrors(RequestContext &ctx);

// The path of the error file of request `id` for the page `pageFile`: in
// `debugdir`, or in `shelltemp` without one.
std::string debugWindowErrorPath(const RequestContext &ctx, std::string_view id, std::string_view pageFile);

// A request that ends early: files closed, the output file removed.
void releaseDebugWindow(RequestContext &ctx);
