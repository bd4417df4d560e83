#include "interp/frame.h"

#include "codegen/code_unit.h"
#include "core/context.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "interp/definition_table.h"
#include "interp/interpreter.h"

namespace {

// Where the innermost run stands: the source of its current instruction.
Position runningPosition(RequestContext &ctx) {
  // Both pointers can be null: before creation or after release, and outside runs.
  const Machine *m = ctx.interp ? ctx.interp->running : nullptr;
  if (!m) return kNoPosition;
  return positionAt(ctx, m->unit, static_cast<std::uint32_t>(m->ip - m->code));
}

} // namespace

void createInterpState(RequestContext &ctx) {
  InterpState *state = poolNew<InterpState>(ctx);
  *state = InterpState{};
  clearFrame(state->pageFrame);
  newTupleValue(ctx, state->pageFrame.locals);
  state->frame = &state->pageFrame;
  newTupleValue(ctx, state->formScope);
  newTupleValue(ctx, state->globalScope);
  newTupleValue(ctx, state->sessionScope);
  newTupleValue(ctx, state->pageScope);
  state->roundBudget = -1;
  state->lastCallObject = nullValue();
  ctx.interp = state;
  installDefinitionTable(ctx);
  if (ctx.values) ctx.values->currentPosition = runningPosition;
}

void releaseInterpState(RequestContext &ctx) {
  if (ctx.values) ctx.values->currentPosition = nullptr;
  ctx.interp = nullptr;
}

InterpState &interpState(RequestContext &ctx) { return *ctx.interp; }

void recordObjectCall(RequestContext &ctx, Ident name, const Value &object) {
  InterpState &state = interpState(ctx);
  // Shared before the old value is released, because object may be lastCallObject itself or be
  // kept alive by it.
  Value shared = shareValue(ctx, object);
  releaseValue(ctx, state.lastCallObject);
  state.lastCallObject = shared;
  state.lastCallName = name;
}

const Value *scopeOf(InterpState &state, Ident name) {
  switch (name) {
  case idFf: return &state.formScope;
  case idGl: return &state.globalScope;
  case idSe: return &state.sessionScope;
  case idPage: return &state.pageScope;
  default: return nullptr;
  }
}

const Value *formField(RequestContext &ctx, std::string_view name) {
  const Value &ff = interpState(ctx).formScope;
  Ident ident = findIdent(ctx, name.data(), name.size());
  if (ff.type != ValueType::Tuple || !ff.tuple || ident == kNoIdent) return nullptr;
  const Field *field = findField(ff.tuple, ident);
  return field ? &field->value : nullptr;
}

Value readVariable(RequestContext &ctx, const Tuple *frame, Ident name) {
  Value v;
  InterpState &state = interpState(ctx);
  if (state.readVariable && state.readVariable(ctx, name, v)) return v;
  if (const Field *f = frame ? findField(frame, name) : nullptr) return f->value;
  return errorValue();
}
