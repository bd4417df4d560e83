// The state dump of the debug file: the variable scopes, the call hierarchy
// and each call's local variables, with every tuple that hangs off them, as
// items of the page library errlib.kvx.
#pragma once

#include "core/positions.h"

struct RequestContext;

// Writes the dump to the current sink. With a position in a real source
// file, a link to the source display at that position comes first.
void dumpState(RequestContext &ctx, Position pos);
