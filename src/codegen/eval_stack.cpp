#include "codegen/eval_stack.h"

#include "codegen/code_unit.h"
#include "core/context.h"
#include "core/pool.h"
#include "core/runtime_error.h"

EvalStack &evalStack(RequestContext &ctx) {
  CodeState &state = *ctx.code;
  if (!state.stack) {
    auto *stack = poolNew<EvalStack>(ctx);
    stack->slots = poolNew<StackSlot>(ctx, kStackSlots);
    stack->top = stack->slots;
    // Only slot 0 is set here; pushSlot fills every field of a slot it hands out.
    stack->slots[0] = StackSlot{nullValue(), nullptr, kNoIdent, nullptr, nullValue()};
    state.stack = stack;
  }
  return *state.stack;
}

void stackOverflow(RequestContext &ctx) {
  // A run-time error at the instruction that pushed.
  runtimeError(ctx, kStackOverflow);
}
