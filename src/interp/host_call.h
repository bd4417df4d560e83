// Calls the server itself makes of a page's procedure (not from page code),
// such as the page's own error handler.
#pragma once

#include "core/idents.h"
#include "core/value.h"

struct RequestContext;

struct HostCallOutcome {
  bool called;        // a procedure of that name exists and ran
  bool returnedValue; // its body ended with <return expr>
  Value result;       // that value; Null otherwise
};

// Calls the procedure defined under `name` (the page's or its library's) as a
// tag with `argument` as its one positional argument, from the page's frame
// and object, writing to the current sink. Not called when the name defines
// no procedure. Errors in the call are fatal as in any call.
HostCallOutcome callPageProcedure(RequestContext &ctx, Ident name, const Value &argument);
