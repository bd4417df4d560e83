// The evaluation stack every instruction works on: one per request, 1000
// slots from the request pool. Slot 0 is never used; the top starts there,
// and a push that would reach slot 999 is the run-time error
// "Expression too complex (stack overflow)", so at most 998 values are on
// the stack at once.
#pragma once

#include <cstdint>

#include "core/idents.h"
#include "core/value.h"

struct RequestContext;

constexpr char kStackOverflow[] = "Expression too complex (stack overflow)";
constexpr int kStackSlots = 1000;

// A value and, when it came from storage or is an assignment target, where.
struct StackSlot {
  Value value;
  Value *place;      // the storage slot (a tuple field's value) it came from or an assignment writes; null for a pure value
  Ident placeIdent;  // the field name when the place is a named field reached by index
  Field *placeField; // the tuple field the place belongs to (built-in argument kind F)
  Value container;   // the Tuple value holding the place; Null when none
};
static_assert(sizeof(StackSlot) == 56, "a stack slot is 56 bytes");

struct EvalStack {
  StackSlot *slots; // kStackSlots of them
  StackSlot *top;   // slots + 0 when empty
};

// The request's stack, made on first use.
EvalStack &evalStack(RequestContext &ctx);

[[noreturn]] void stackOverflow(RequestContext &ctx);

// The next slot, holding a pure value (no place, Null container).
inline StackSlot &pushSlot(RequestContext &ctx, EvalStack &stack, const Value &v) {
  if (stack.top + 1 >= stack.slots + (kStackSlots - 1)) stackOverflow(ctx);
  StackSlot &slot = *++stack.top;
  slot.value = v;
  slot.place = nullptr;
  slot.placeIdent = kNoIdent;
  slot.placeField = nullptr;
  slot.container = nullValue();
  return slot;
}
inline void popSlot(EvalStack &stack) { --stack.top; }
inline int stackDepth(const EvalStack &stack) { return static_cast<int>(stack.top - stack.slots); }
