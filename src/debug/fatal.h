// The error pages that a fatal error of any layer ends in (core/errors.h):
// the page's own _stdOnError, the detailed and the transient page, the debug
// file, the error log line; and who may see the details.
#pragma once

#include "core/errors.h"

struct RequestContext;

// The handlers to install for core's fatal-error entries.
extern const ErrorHandlers kErrorPages;

void createErrorState(RequestContext &ctx);
void releaseErrorState(RequestContext &ctx);

// Whether the client may see error details: its address in `debugip`, its
// user in `debuguser`, or a `debug` cookie signed with `secret`.
bool decideDebugging(RequestContext &ctx);
