// The state dump of the debug file: the variable scopes, the call hierarchy
// and each call's local variables, with every tuple that hangs off them, as
// items of the page library errlib.kvx.
#pragma once

#include <cstddef>

#include "core/positions.h"

struct RequestContext;

// Writes the dump to the current sink. With a position in a real source
// file, a link to the source display at that position comes first.
void dumpState(RequestContext &ctx, Position pos);

// The running page's calls as text, one line a frame from the innermost:
// the file, line and column it is at and the procedure ("FILE 3/7 in
// total", "FILE 9/1 in the page"). Cut to fit `size` (at least 1). Reads only and formats
// into the buffer, so that a signal handler may ask for it while the page
// runs.
void writeCallTrace(RequestContext &ctx, char *buffer, std::size_t size);
