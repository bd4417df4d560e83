// The identifiers and built-in functions every request and every compilation
// start with (the predefined names, then the built-ins, numbered in that
// order). They are the same each time: the first request registers them and
// keeps a copy for the life of the process, which later requests take over
// without interning a name.
#pragma once

struct RequestContext;

// Gives the request's empty identifier table the predefined names and the
// built-ins, and the request a built-in table of its own holding them.
void seedIdentsAndBuiltins(RequestContext &ctx);

// Registers the built-ins of every layer in their fixed order.
void registerServerBuiltins(RequestContext &ctx);
