// The predefined variables every page can read (SrvDate, SrvFileName, ...):
// each read computes the value at that moment; assigning to one of these
// names never changes what later reads give.
#pragma once

#include "core/idents.h"
#include "core/value.h"

struct RequestContext;

// For a predefined variable: true, with its current value in `out`
// (a new temporary value the caller owns). False for every other name.
bool readPredefinedVariable(RequestContext &ctx, Ident name, Value &out);

