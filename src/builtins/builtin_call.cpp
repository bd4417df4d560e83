// CALL_BUILTIN count number: the arguments are the top `count` slots. The
// first of them becomes the top of the stack and receives the result; a call
// without arguments gets a new slot for it.
#include "builtins/registry.h"
#include "core/context.h"
#include "interp/handlers.h"

namespace {

void callProfiled(RequestContext &ctx, const Builtin &builtin, int count, StackSlot *first) {
  ProfiledCall call(ctx.profile.get(), ProfileKind::Builtin, &builtin, identText(ctx, builtin.name));
  builtin.handler(ctx, count, first);
}

int handleCallBuiltin(Machine &m) {
  int count = m.ip[1];
  const Builtin *builtin = findBuiltin(m.ctx, m.ip[2]);
  // The compiler checked the count against the built-in; code read from a
  // file is checked again, since handlers read their arguments unchecked.
  if (!builtin || !builtin->handler || count < builtin->minArgs ||
      (builtin->maxArgs != kNoUpperBound && count > builtin->maxArgs))
    invalidToken(m);
  StackSlot *first;
  if (count == 0) {
    first = &pushSlot(m.ctx, m.stack, nullValue());
  } else {
    needSlots(m, count);
    first = m.stack.top - (count - 1);
    m.stack.top = first;
  }
  // ip stays on the instruction while the handler runs: its errors are
  // reported at the call.
  if (m.ctx.profile) callProfiled(m.ctx, *builtin, count, first);
  else builtin->handler(m.ctx, count, first);
  m.ip += 3;
  return kContinue;
}

} // namespace

void installBuiltinCall() { installHandler(Op::CALL_BUILTIN, handleCallBuiltin); }
