// Run-time errors of evaluation: fatal for the page, reported at the source
// position of the instruction being run.
#pragma once

#include "core/positions.h"

struct RequestContext;

// Where the running instruction came from; no position before the
// interpreter has installed its position hook.
Position runPosition(RequestContext &ctx);

// Ends the page run with `text` at the running instruction's position.
[[noreturn]] void runtimeError(RequestContext &ctx, const char *text);
// The same with a name as information item (": name").
[[noreturn]] void runtimeErrorWithName(RequestContext &ctx, const char *text, const char *name);
// Internal errors end the request without a source position; `format` holds
// one "%d"-style conversion for `number`.
[[noreturn]] void internalError(RequestContext &ctx, const char *format, int number);
// A stored (non-fatal) message of class 3 at the running instruction.
void runtimeWarning(RequestContext &ctx, const char *text);
