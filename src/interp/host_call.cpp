#include "interp/host_call.h"

#include "codegen/code_bytes.h"
#include "codegen/code_unit.h"
#include "codegen/opcodes.h"
#include "core/context.h"
#include "interp/calls.h"

namespace {

// CALL_TAG with one unnamed argument and no body: opcode, count, name, body
// end, then the argument's name. It lies outside every unit; only the
// binding and the frame walks read it.
constexpr int kCallLength = 10;

void makeCallInstruction(std::uint8_t (&code)[kCallLength], Ident name) {
  code[0] = static_cast<std::uint8_t>(Op::CALL_TAG);
  code[1] = 1;
  writeU16(code + 2, name);
  writeU32(code + 4, 0);
  writeU16(code + 8, kNoIdent);
}

// The page frame is current while the call runs, whatever frame was running.
class PageFrameGuard {
public:
  explicit PageFrameGuard(InterpState &state) : state_(state), outer_(state.frame) { state.frame = &state.pageFrame; }
  ~PageFrameGuard() { state_.frame = outer_; }
  PageFrameGuard(const PageFrameGuard &) = delete;
  PageFrameGuard &operator=(const PageFrameGuard &) = delete;

private:
  InterpState &state_;
  Frame *outer_;
};

} // namespace

HostCallOutcome callPageProcedure(RequestContext &ctx, Ident name, const Value &argument) {
  if (!ctx.interp || !ctx.interp->definitions || name == kNoIdent) return {false, false, nullValue()};
  HeaderRef proc = lookupDefinition(ctx, name);
  if (!proc || !proc.isProcedure()) return {false, false, nullValue()};
  InterpState &state = interpState(ctx);
  EvalStack &stack = evalStack(ctx);
  state.stack = &stack;
  std::uint8_t code[kCallLength];
  makeCallInstruction(code, name);
  StackSlot *base = stack.top;
  StackSlot &arg = pushSlot(ctx, stack, argument);
  CallSite site{code, &arg, 1, nullptr, nullptr};
  CodeUnit &unit = *proc.unit;
  Machine m{ctx, state, stack, unit, unit.code, unit.code + unit.length, unit.code, base, nullValue(), state.running};
  PageFrameGuard guard(state);
  CallOutcome out = callProcedure(m, site, proc, state.pageFrame.thisObject, errorValue());
  stack.top = base;
  return {true, out.returnedValue, out.result};
}
