#include "interp/interpreter.h"

#include <cstring>
#include <iterator>

#include "codegen/code_bytes.h"
#include "codegen/code_unit.h"
#include "codegen/instruction.h"
#include "codegen/opcodes.h"
#include "core/abort.h"
#include "core/context.h"
#include "core/pool.h"
#include "core/runtime_error.h"
#include "interp/calls.h"
#include "interp/exec_form.h"
#include "interp/frame.h"
#include "interp/handlers.h"
#include "interp/operators.h"

namespace {

// Per opcode: the bytes its fixed part needs inside the code (low 7 bits)
// and whether it must start at an even offset (kMustAlign). Operands that
// follow the fixed part (texts, strings, call names, bodies) are checked by
// their handlers.
constexpr std::uint8_t kMustAlign = 0x80;

constexpr std::uint8_t operandRule(Layout layout) {
  std::uint32_t need = fixedLength(layout);
  switch (layout) {
  case Layout::ShortString: need = 2; break;
  case Layout::Text:
  case Layout::String: need = 4; break;
  case Layout::Call: need = 2; break;
  default: break;
  }
  if (need == 0) need = 1;
  return static_cast<std::uint8_t>(need | (isAligned(layout) ? kMustAlign : 0));
}

constexpr std::array<std::uint8_t, 256> makeOperandRules() {
  std::array<std::uint8_t, 256> rules{};
  for (auto &r : rules) r = 1;
#define KORVEX_OP_RULE(name, code, layout) rules[code] = operandRule(Layout::layout);
  KORVEX_OPCODES(KORVEX_OP_RULE)
#undef KORVEX_OP_RULE
  return rules;
}
constexpr std::array<std::uint8_t, 256> kOperandRules = makeOperandRules();

constexpr std::array<Handler, 256> makeHandlers() {
  std::array<Handler, 256> table{};
  for (Handler &h : table) h = handleInvalid;
  auto set = [&table](Op op, Handler h) { table[static_cast<std::uint8_t>(op)] = h; };
  // control and bodies
  set(Op::END, handleEnd);
  set(Op::BREAK_OUT, handleBreakOut);
  set(Op::RETURN, handleReturn);
  set(Op::RETURN_VALUE, handleReturnValue);
  set(Op::JUMP, handleJump);
  set(Op::JUMP_FAR, handleJumpFar);
  set(Op::JUMP_IF_TRUE, handleJumpIfTrue);
  set(Op::JUMP_IF_FALSE, handleJumpIfFalse);
  set(Op::OR_ELSE, handleOrElse);
  set(Op::AND_THEN, handleAndThen);
  set(Op::BREAK, handleBreak);
  set(Op::POP, handlePop);
  set(Op::PAD, handlePad);
  // text and output
  set(Op::TEXT, handleText);
  set(Op::PRINT, handlePrint);
  set(Op::PRINT_FORMAT, handlePrintFormat);
  set(Op::PRINT_FORMATTED, handlePrintFormatted);
  // tags with bodies
  set(Op::INCLUDE, runDynamicInclude);
  set(Op::ASSIGN_TEXT, handleAssignText);
  set(Op::FORIN, handleForin);
  // constants
  set(Op::PUSH_NULL, handlePushNull);
  set(Op::PUSH_TRUE, handlePushTrue);
  set(Op::PUSH_FALSE, handlePushFalse);
  set(Op::PUSH_INT8, handlePushInt8);
  set(Op::PUSH_INT16, handlePushInt16);
  set(Op::PUSH_INT32, handlePushInt32);
  set(Op::PUSH_SHORT_STRING, handlePushShortString);
  set(Op::PUSH_STRING, handlePushString);
  set(Op::PUSH_EMPTY_TUPLE, handlePushEmptyTuple);
  set(Op::PUSH_VALUE, handlePushValue);
  // variables, fields and places
  set(Op::LOAD_VAR, handleLoadVar);
  set(Op::LOAD_SLOT, handleLoadSlot);
  set(Op::PLACE_VAR, handlePlaceVar);
  set(Op::PLACE_SLOT, handlePlaceSlot);
  set(Op::LOAD_FIELD, handleLoadField);
  set(Op::PLACE_FIELD, handlePlaceField);
  set(Op::LOAD_INDEX, handleLoadIndex);
  set(Op::PLACE_INDEX, handlePlaceIndex);
  set(Op::REF_VAR, handleRefVar);
  set(Op::REF_SLOT, handleRefSlot);
  set(Op::REF_FIELD, handleRefField);
  set(Op::REF_INDEX, handleRefIndex);
  set(Op::REF_VALUE, handleRefValue);
  set(Op::MAKE_TEMPORARY, handleMakeTemporary);
  set(Op::ASSIGN, handleAssign);
  set(Op::ASSIGN_REVERSED, handleAssignReversed);
  set(Op::PUSH_THIS, handleObjectRef);
  set(Op::PUSH_PARENT, handleObjectRef);
  set(Op::PUSH_CREATOR, handleObjectRef);
  set(Op::PUSH_BODY, handleObjectRef);
  set(Op::PUSH_LOCALS, handleObjectRef);
  // operators
  set(Op::BINARY, handleBinary);
  set(Op::PLUS, handlePlus);
  set(Op::UNARY, handleUnary);
  // calls and procedures
  set(Op::CALL, handleCall);
  set(Op::CALL_TAG, handleCall);
  set(Op::CALL_TAG_CLASS, handleCall);
  set(Op::CALL_TAG_METHOD, handleCall);
  set(Op::CALL_TAG_MEMBER, handleCall);
  set(Op::CALL_TAG_OUTER, handleCall);
  set(Op::CALL_TAG_SUBCLASS, handleCall);
  set(Op::CALL_METHOD, handleCall);
  set(Op::CALL_METHOD_ENV, handleCall);
  set(Op::CALL_METHOD_EXPR, handleCall);
  set(Op::CLASS_INIT, handleCall);
  set(Op::ARG_VAR, handleArgument);
  set(Op::ARG_SLOT, handleArgument);
  set(Op::ARG_FIELD, handleArgument);
  set(Op::ARG_INDEX, handleArgument);
  set(Op::ARG_VALUE, handleArgument);
  set(Op::DEFBODY, handleDefbody);
  set(Op::DEFBODY_CLOSURE, handleDefbody);
  set(Op::DEFAULT_VAR, handleDefault);
  set(Op::DEFAULT_SLOT, handleDefault);
  set(Op::SET_THIS, handleSetThis);
  set(Op::NAME_SLOT, handleNameSlot);
  // CALL_INDEX and the headers keep handleInvalid: they are never run.
  return table;
}

// Makes a run the innermost one for error positions while it lasts.
class RunningGuard {
public:
  explicit RunningGuard(Machine &m) : state_(m.state), outer_(m.outer) { state_.running = &m; }
  ~RunningGuard() { state_.running = outer_; }
  RunningGuard(const RunningGuard &) = delete;
  RunningGuard &operator=(const RunningGuard &) = delete;

private:
  InterpState &state_;
  Machine *outer_;
};

// A slot now holding a pure value.
inline void holdPure(StackSlot &slot, const Value &v) {
  slot.value = v;
  slot.place = nullptr;
  slot.placeField = nullptr;
  slot.placeIdent = kNoIdent;
  slot.container = nullValue();
}

// `l op r` on Integers where it cannot fail; false for the rest (division by
// zero or -1, the operators with other rules), which the handler computes.
[[gnu::always_inline]] inline bool integerBinary(std::uint8_t op, std::int32_t l, std::int32_t r, Value &out) {
  // Wrap-around arithmetic on the unsigned bits.
  std::uint32_t a = static_cast<std::uint32_t>(l), b = static_cast<std::uint32_t>(r);
  switch (static_cast<Operator>(op)) {
  case Operator::Plus: out = integerValue(static_cast<std::int32_t>(a + b)); return true;
  case Operator::Minus: out = integerValue(static_cast<std::int32_t>(a - b)); return true;
  case Operator::Times: out = integerValue(static_cast<std::int32_t>(a * b)); return true;
  case Operator::Divide:
    if (r == 0 || r == -1) return false;
    out = integerValue(l / r);
    return true;
  case Operator::Remainder:
    if (r == 0 || r == -1) return false;
    out = integerValue(l % r);
    return true;
  case Operator::Less: out = booleanValue(l < r); return true;
  case Operator::Greater: out = booleanValue(l > r); return true;
  case Operator::LessEqual: out = booleanValue(l <= r); return true;
  case Operator::GreaterEqual: out = booleanValue(l >= r); return true;
  case Operator::Equal: out = booleanValue(l == r); return true;
  case Operator::NotEqual: out = booleanValue(l != r); return true;
  default: return false;
  }
}

// `l op r` on Reals where it gives what the operator table gives and cannot
// fail; false for the rest (division by zero, `%`, the operators with other
// rules).
[[gnu::always_inline]] inline bool realBinary(std::uint8_t op, double l, double r, Value &out) {
  switch (static_cast<Operator>(op)) {
  case Operator::Plus: out = realValue(l + r); return true;
  case Operator::Minus: out = realValue(l - r); return true;
  case Operator::Times: out = realValue(l * r); return true;
  case Operator::Divide:
    if (r == 0.0) return false;
    out = realValue(l / r);
    return true;
  case Operator::Less: out = booleanValue(l < r); return true;
  case Operator::Greater: out = booleanValue(l > r); return true;
  case Operator::LessEqual: out = booleanValue(l <= r); return true;
  case Operator::GreaterEqual: out = booleanValue(l >= r); return true;
  case Operator::Equal: out = booleanValue(l == r); return true;
  case Operator::NotEqual: out = booleanValue(l != r); return true;
  default: return false;
  }
}

inline bool isNumber(const Value &v) { return v.type == ValueType::Integer || v.type == ValueType::Real; }
// A number as a Real, as the operators bring an Integer beside a Real to it.
inline double asReal(const Value &v) { return v.type == ValueType::Integer ? v.integer : v.real; }

// `l op r` on Integers, Reals or one of each where it cannot fail; false for
// the rest, which the handler computes.
[[gnu::always_inline]] inline bool numberBinary(std::uint8_t op, const Value &l, const Value &r, Value &out) {
  if (l.type == ValueType::Integer && r.type == ValueType::Integer) return integerBinary(op, l.integer, r.integer, out);
  return isNumber(l) && isNumber(r) && realBinary(op, asReal(l), asReal(r), out);
}

// The outcome of comparing two numbers (2 less, 1 equal, 0 greater); -1 when
// they are no numbers or unordered (a NaN), which the handler compares.
[[gnu::always_inline]] inline int outcomeOf(const Value &l, const Value &r) {
  if (l.type == ValueType::Integer && r.type == ValueType::Integer)
    return (l.integer < r.integer) * 2 + (l.integer == r.integer);
  if (!isNumber(l) || !isNumber(r)) return -1;
  double a = asReal(l), b = asReal(r);
  return a < b ? 2 : a == b ? 1 : a > b ? 0 : -1;
}

// Whether an outcome is one of `outcomes` (bit 2 less, bit 1 equal, bit 0
// greater).
inline bool hasOutcome(std::uint8_t outcomes, int outcome) { return (outcomes >> outcome) & 1; }

inline Value integerSum(std::int32_t l, std::int32_t r) {
  return integerValue(static_cast<std::int32_t>(static_cast<std::uint32_t>(l) + static_cast<std::uint32_t>(r)));
}

// The calls the loop made itself that are running, innermost first; an
// error that ends the loop puts back what they changed.
struct InlineCalls {
  InlineCall *innermost = nullptr;
  InlineCalls() = default;
  InlineCalls(const InlineCalls &) = delete;
  InlineCalls &operator=(const InlineCalls &) = delete;
  ~InlineCalls() {
    while (InlineCall *call = innermost) {
      innermost = call->next;
      abandonInlineCall(*call);
    }
  }
};

// What the fast paths read of the current frame. Only handlers and calls
// change the frame, its locals tuple or the round budget: the loop reads
// them again after every handler and whenever a call begins or ends.
struct FrameView {
  const Value *locals; // the frame's locals value
  Field *slots;        // its fields; null when the locals are no tuple
  std::int32_t count;
  bool countsRounds;   // loop rounds are counted against a budget

  explicit FrameView(const Machine &m) {
    locals = &m.state.frame->locals;
    Tuple *t = locals->type == ValueType::Tuple ? locals->tuple : nullptr;
    slots = t ? t->fields : nullptr;
    count = t ? t->count : 0;
    countsRounds = m.state.roundBudget >= 0;
  }
  // The field of local slot `slot`; null when there is none.
  Field *slot(std::uint16_t slot) const { return has(slot) ? slots + slot : nullptr; }
  bool has(std::uint16_t slot) const { return slot < count; }
};

// Whether a fast path may store a value that needs no release into `place`.
inline bool storable(const Value &place) {
  return !(place.flags & kReadOnly) && (!needsRelease(place) || place.type == ValueType::String);
}
inline bool storable(const Field &field) { return storable(field.value); }

inline bool holdsTuple(const Value &v) {
  return (v.type == ValueType::Tuple || v.type == ValueType::Closure) && v.tuple;
}

// Stores `v` into `place` as an assignment does where that copies no text
// and releases nothing that may do work: a temporary String is moved, a
// tuple gets one holder more, the tuple replaced one less while others still
// hold it. Otherwise false, nothing done: the handlers store.
[[gnu::always_inline]] inline bool storeQuickly(Value &place, const Value &v) {
  bool oldTuple = holdsTuple(place);
  bool releasesCheaply = !needsRelease(place) || place.type == ValueType::String ||
                         (oldTuple && place.tuple->refCount != 1);
  bool moved = isTemporary(v);
  if ((place.flags & kReadOnly) || !releasesCheaply || !(moved || !needsRelease(v) || holdsTuple(v))) return false;
  Value stored = v;
  if (moved) {
    stored.flags &= ~kTemporary;
  } else {
    stored.flags = 0;
    if (holdsTuple(v)) ++v.tuple->refCount;
  }
  // As releaseTuple: a tuple its last holder released already stays so.
  if (oldTuple && place.tuple->refCount > 0) --place.tuple->refCount;
  place = stored;
  return true;
}

// A slot now holding a tuple field's value with the field as its place.
inline void holdField(StackSlot &slot, Field *field, const Value &container) {
  slot.value = field->value;
  slot.place = &field->value;
  slot.placeField = field;
  slot.placeIdent = kNoIdent;
  slot.container = container;
}

// The field at an Integer index of a tuple; null for anything else, which
// the handlers look up or refuse.
inline Field *indexedField(const Value &aggregate, const Value &index) {
  if (aggregate.type != ValueType::Tuple || !aggregate.tuple || index.type != ValueType::Integer) return nullptr;
  return fieldAt(aggregate.tuple, index.integer);
}

// The field of that name of a tuple; null when there is none or `aggregate`
// is no tuple.
inline Field *namedField(const Value &aggregate, Ident name) {
  if (aggregate.type != ValueType::Tuple || !aggregate.tuple) return nullptr;
  return findField(aggregate.tuple, name);
}

// The loop: instructions run on the fast paths of the execution form where
// their case is the common one and through their handlers otherwise. The
// step and the stack top live in locals while fast paths run; ip and the top
// are handed back to the machine before any handler runs, so errors see the
// right instruction. Calls by name of a plain procedure (CallByName steps)
// run here too: the callee's run becomes the loop's until it ends, and then
// the caller's again, with no nested run.
[[gnu::flatten]] RunStatus loop(Machine &entry) {
  // The run the loop is in: the entry's, or that of a call it made itself.
  Machine *cur = &entry;
  InlineCalls calls;
  ExecForm form;
  const ExecStep *steps;
  const std::uint8_t *code;
  const std::uint8_t *ip;
  const ExecStep *step;
  StackSlot *top;
  StackSlot *base;
  // A push is allowed while the new top stays below this slot.
  StackSlot *const full = entry.stack.slots + (kStackSlots - 1);
  FrameView frame(entry);
  int status;

  static void *const kLabels[] = {
#define KORVEX_EXEC_LABEL(name, label, instructions) &&label,
      KORVEX_EXEC_KINDS(KORVEX_EXEC_LABEL)
#undef KORVEX_EXEC_LABEL
  };
  static_assert(std::size(kLabels) == static_cast<std::size_t>(Exec::Count));
#define KORVEX_NEXT() goto *kLabels[static_cast<std::uint8_t>(step->kind)]
  // On to the step behind this one.
#define KORVEX_ON()                                                                                              \
  do {                                                                                                           \
    ++step;                                                                                                      \
    KORVEX_NEXT();                                                                                               \
  } while (0)
  // The operands of the running step.
#define KORVEX_OPERANDS() const ExecStep &o = *step
  // Whether the fast path may take the step's jump: the code has a step
  // there, and it is not a loop round while rounds are counted.
#define KORVEX_MAY_JUMP() (o.target >= 0 && !(o.backward && frame.countsRounds))
  // A step deciding a jump: to its target when `taken`, else on to the next
  // step, dropping `pops` values either way. Where the fast path may not
  // jump, the handler finds the values still there.
#define KORVEX_DECIDE(taken, pops)                                                                               \
  do {                                                                                                           \
    if (!(taken)) {                                                                                              \
      top -= (pops);                                                                                             \
      KORVEX_ON();                                                                                               \
    }                                                                                                            \
    if (!KORVEX_MAY_JUMP()) goto handler;                                                                        \
    top -= (pops);                                                                                               \
    step = steps + o.target;                                                                                     \
    KORVEX_NEXT();                                                                                               \
  } while (0)
  // The locals of the run `cur` is now: on entry, and whenever a call the
  // loop makes itself begins or ends.
#define KORVEX_TAKE_RUN()                                                                                        \
  do {                                                                                                           \
    form = execForm(cur->ctx, cur->unit);                                                                        \
    steps = form.steps;                                                                                          \
    code = cur->code;                                                                                            \
    ip = cur->ip;                                                                                                \
    top = cur->stack.top;                                                                                        \
    base = cur->base;                                                                                            \
    frame = FrameView(*cur);                                                                                     \
  } while (0)

  KORVEX_TAKE_RUN();

find:
  // The step of the instruction at ip.
  step = ip < cur->end ? stepAtOffset(form, cur->unit, static_cast<std::uint32_t>(ip - code)) : nullptr;
  if (step) KORVEX_NEXT();
checkAt: {
  cur->ip = ip;
  cur->stack.top = top;
  if (ip >= cur->end) invalidToken(*cur);
  std::uint8_t rule = kOperandRules[*ip];
  if (static_cast<std::size_t>(cur->end - ip) < (rule & ~kMustAlign)) invalidToken(*cur);
  if ((rule & kMustAlign) && ((ip - code) & 1)) invalidToken(*cur);
  goto call;
}
checked:
  ip = code + step->offset;
  goto checkAt;
handler:
  cur->ip = code + step->offset;
  cur->stack.top = top;
  status = instructionHandlers[*cur->ip](*cur);
  if (status != kContinue) goto leave;
  ip = cur->ip;
  top = cur->stack.top;
  frame = FrameView(*cur);
  // An instruction that went on to the next one: the next step.
  if (step->kind == Exec::Handler && ip == code + step->offset + step->instructionLength) KORVEX_ON();
  goto find;
call:
  status = instructionHandlers[*cur->ip](*cur);
  if (status != kContinue) goto leave;
  ip = cur->ip;
  top = cur->stack.top;
  frame = FrameView(*cur);
  goto find;

gotoStep:
  step = steps + step->target;
  KORVEX_NEXT();

pad:
  KORVEX_ON();

pop:
  if (top - base < 1) goto handler;
  --top;
  KORVEX_ON();

pushInt: {
  KORVEX_OPERANDS();
  if (top + 1 >= full) goto handler;
  holdPure(*++top, integerValue(o.constant));
  KORVEX_ON();
}

pushReal: {
  KORVEX_OPERANDS();
  if (top + 1 >= full) goto handler;
  holdPure(*++top, realValue(o.real));
  KORVEX_ON();
}

pushString: {
  // The text stays in the code; a constant is never changed in place. The
  // walk that made the execution form checked the length and the NUL.
  if (top + 1 >= full) goto handler;
  const std::uint8_t *at = code + step->offset;
  char *text;
  std::uint32_t textLength;
  if (*at == static_cast<std::uint8_t>(Op::PUSH_SHORT_STRING)) {
    text = const_cast<char *>(reinterpret_cast<const char *>(at + 1));
    textLength = static_cast<std::uint32_t>(std::strlen(text));
  } else {
    text = const_cast<char *>(reinterpret_cast<const char *>(at + 4));
    textLength = readU16(at + 2) - 6u;
  }
  holdPure(*++top, stringValue(text, textLength));
  KORVEX_ON();
}

loadSlot: {
  KORVEX_OPERANDS();
  Field *field = frame.slot(o.slot);
  if (!field || field->value.type == ValueType::Error || top + 1 >= full) goto handler;
  holdField(*++top, field, *frame.locals);
  KORVEX_ON();
}

argSlot: {
  // A slot as a by-reference argument: its value, whatever it is, with its
  // place and name.
  KORVEX_OPERANDS();
  Field *field = frame.slot(o.slot);
  if (!field || top + 1 >= full) goto handler;
  StackSlot &slot = *++top;
  slot.value = field->value;
  slot.place = &field->value;
  slot.placeField = field;
  slot.placeIdent = o.store;
  slot.container = *frame.locals;
  KORVEX_ON();
}

returnValue: {
  // A value that needs no sharing becomes the frame's result as it is.
  if (top - base < 1 || needsRelease(top->value)) goto handler;
  Value result = top->value;
  if (!isTemporary(result)) result.flags = 0;
  cur->state.frame->result = result;
  cur->ip = code + step->offset;
  cur->stack.top = top - 1;
  status = static_cast<int>(RunStatus::ReturnValue);
  goto leave;
}

binary:
plus: {
  KORVEX_OPERANDS();
  if (top - base < 2) goto handler;
  Value result;
  if (!numberBinary(o.op, top[-1].value, top->value, result)) goto handler;
  holdPure(*--top, result);
  KORVEX_ON();
}

jump: {
  KORVEX_OPERANDS();
  if (!KORVEX_MAY_JUMP()) goto handler;
  step = steps + o.target;
  KORVEX_NEXT();
}

jumpToTest: {
  KORVEX_OPERANDS();
  if (!KORVEX_MAY_JUMP()) goto handler;
  step = steps + o.target;
  if (step->kind == Exec::SlotSlotJump) goto slotSlotJump;
  goto slotConstJump;
}

jumpIfFalse:
jumpIfTrue: {
  KORVEX_OPERANDS();
  if (top - base < 1 || top->value.type != ValueType::Boolean) goto handler;
  KORVEX_DECIDE((top->value.integer != 0) == o.whenTrue, 1);
}

storeSlot: {
  // PLACE_SLOT, ASSIGN, POP: the value on top goes into the slot. Strings
  // that need copying and values whose release may do work take the
  // handlers' way.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || top - base < 1 || top + 1 >= full) goto handler;
  if (!storeQuickly(frame.slots[o.slot].value, top->value)) goto handler;
  --top;
  KORVEX_ON();
}

loadIndex:
placeIndex:
argIndex: {
  // An Integer index of a tuple: the field is the place for a read, for an
  // assignment and for a by-reference argument alike.
  if (top - base < 2) goto handler;
  Value aggregate = top[-1].value;
  Field *field = indexedField(aggregate, top->value);
  if (!field) goto handler;
  holdField(*--top, field, aggregate);
  KORVEX_ON();
}

loadField: {
  KORVEX_OPERANDS();
  if (top - base < 1) goto handler;
  Value aggregate = top->value;
  Field *field = namedField(aggregate, o.store);
  if (!field) goto handler;
  holdField(*top, field, aggregate);
  KORVEX_ON();
}

assign: {
  // The value below the place goes into it and stays as the result.
  if (top - base < 2) goto handler;
  Value *place = top->place;
  if (!place || !storeQuickly(*place, top[-1].value)) goto handler;
  holdPure(*--top, *place);
  KORVEX_ON();
}

slotIndex: {
  // `a[i]` of two slots.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || !frame.has(o.store) || top + 2 >= full) goto handler;
  const Value &aggregate = frame.slots[o.slot].value;
  Field *field = indexedField(aggregate, frame.slots[o.store].value);
  if (!field) goto handler;
  holdField(*++top, field, aggregate);
  KORVEX_ON();
}

slotIndexStore: {
  // `a[i] = value` of two slots: the value on top goes.
  KORVEX_OPERANDS();
  if (top - base < 1 || !frame.has(o.slot) || !frame.has(o.store) || top + 2 >= full) goto handler;
  Field *field = indexedField(frame.slots[o.slot].value, frame.slots[o.store].value);
  if (!field || !storeQuickly(field->value, top->value)) goto handler;
  --top;
  KORVEX_ON();
}

slotField: {
  // `t.x` of a slot.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || top + 1 >= full) goto handler;
  const Value &aggregate = frame.slots[o.slot].value;
  Field *field = namedField(aggregate, o.store);
  if (!field) goto handler;
  holdField(*++top, field, aggregate);
  KORVEX_ON();
}

pushThis: {
  if (top + 1 >= full) goto handler;
  holdPure(*++top, cur->state.frame->thisObject);
  KORVEX_ON();
}

thisField: {
  // `this.x`: a field the current object has.
  KORVEX_OPERANDS();
  if (top + 1 >= full) goto handler;
  const Value &aggregate = cur->state.frame->thisObject;
  Field *field = namedField(aggregate, o.store);
  if (!field) goto handler;
  holdField(*++top, field, aggregate);
  KORVEX_ON();
}

thisFieldStore: {
  // `this.x = value` of a field the current object has: the value on top goes.
  KORVEX_OPERANDS();
  if (top - base < 1 || top + 1 >= full) goto handler;
  Field *field = namedField(cur->state.frame->thisObject, o.store);
  if (!field || !storeQuickly(field->value, top->value)) goto handler;
  --top;
  KORVEX_ON();
}

slotFieldStore: {
  // `t.x = value` of a slot and a field it has: the value on top goes.
  KORVEX_OPERANDS();
  if (top - base < 1 || !frame.has(o.slot) || top + 1 >= full) goto handler;
  Field *field = namedField(frame.slots[o.slot].value, o.store);
  if (!field || !storeQuickly(field->value, top->value)) goto handler;
  --top;
  KORVEX_ON();
}

slotConstBinary:
slotConstPlus: {
  // The slot and the constant are pushed before the operator pops one.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || top + 2 >= full) goto handler;
  Value result;
  if (!numberBinary(o.op, frame.slots[o.slot].value, integerValue(o.constant), result)) goto handler;
  holdPure(*++top, result);
  KORVEX_ON();
}

constBinary:
constPlus: {
  KORVEX_OPERANDS();
  if (top - base < 1 || top + 1 >= full) goto handler;
  Value result;
  if (!numberBinary(o.op, top->value, integerValue(o.constant), result)) goto handler;
  holdPure(*top, result);
  KORVEX_ON();
}

slotConstJump: {
  // A comparison of a slot with a constant deciding a jump: nothing stays
  // on the stack.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || top + 2 >= full) goto handler;
  int outcome = outcomeOf(frame.slots[o.slot].value, integerValue(o.constant));
  if (outcome < 0) goto handler;
  KORVEX_DECIDE(hasOutcome(o.op, outcome), 0);
}

slotSlotJump: {
  // A comparison of two slots deciding a jump.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || !frame.has(o.store) || top + 2 >= full) goto handler;
  int outcome = outcomeOf(frame.slots[o.slot].value, frame.slots[o.store].value);
  if (outcome < 0) goto handler;
  KORVEX_DECIDE(hasOutcome(o.op, outcome), 0);
}

constSlotJump: {
  // A comparison of a constant with a slot deciding a jump.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || top + 2 >= full) goto handler;
  int outcome = outcomeOf(integerValue(o.constant), frame.slots[o.slot].value);
  if (outcome < 0) goto handler;
  KORVEX_DECIDE(hasOutcome(o.op, outcome), 0);
}

constCompareJump: {
  // The value on top compared with a constant deciding a jump: it goes.
  KORVEX_OPERANDS();
  if (top - base < 1 || top + 1 >= full) goto handler;
  int outcome = outcomeOf(top->value, integerValue(o.constant));
  if (outcome < 0) goto handler;
  KORVEX_DECIDE(hasOutcome(o.op, outcome), 1);
}

compareJump: {
  // The two values on top compared deciding a jump: they go.
  KORVEX_OPERANDS();
  if (top - base < 2) goto handler;
  int outcome = outcomeOf(top[-1].value, top->value);
  if (outcome < 0) goto handler;
  KORVEX_DECIDE(hasOutcome(o.op, outcome), 2);
}

slotConstStore: {
  // `x = y op constant` on numbers.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || !frame.has(o.store) || top + 2 >= full) goto handler;
  const Field *from = frame.slots + o.slot;
  Field *to = frame.slots + o.store;
  Value result;
  if (!storable(*to) || !numberBinary(o.op, from->value, integerValue(o.constant), result)) goto handler;
  to->value = result;
  KORVEX_ON();
}

slotAddStore: {
  // `x = y + constant` and `x = y - constant` on numbers.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || !frame.has(o.store) || top + 2 >= full) goto handler;
  const Field *from = frame.slots + o.slot;
  Field *to = frame.slots + o.store;
  if (!storable(*to)) goto handler;
  if (from->value.type == ValueType::Integer) {
    to->value = integerSum(from->value.integer, o.constant);
  } else if (from->value.type == ValueType::Real) {
    // y - c is y + -c; the constant is negated already, but in 32 bits, where
    // -INT_MIN is INT_MIN.
    bool wrapped = o.op == static_cast<std::uint8_t>(Operator::Minus) && o.constant == INT32_MIN;
    to->value = realValue(from->value.real + (wrapped ? -static_cast<double>(INT32_MIN) : o.constant));
  } else {
    goto handler;
  }
  KORVEX_ON();
}

slotSlotStore: {
  // `x = y op z` on numbers.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || !frame.has(o.inner.slot) || !frame.has(o.store) || top + 2 >= full) goto handler;
  const Value &l = frame.slots[o.slot].value, &r = frame.slots[o.inner.slot].value;
  Field *to = frame.slots + o.store;
  Value result;
  // Integers on their own way first: counting loops sum them (measured
  // faster than leaving the case to numberBinary).
  if (l.type == ValueType::Integer && r.type == ValueType::Integer) {
    if (!storable(*to) || !integerBinary(o.op, l.integer, r.integer, result)) goto handler;
  } else if (!storable(*to) || !numberBinary(o.op, l, r, result)) {
    goto handler;
  }
  to->value = result;
  KORVEX_ON();
}

slotInnerStore: {
  // `x = y + (z op constant)` and `x = y - (z op constant)` on Integers.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || !frame.has(o.inner.slot) || !frame.has(o.store) || top + 3 >= full) goto handler;
  const Value &l = frame.slots[o.slot].value, &r = frame.slots[o.inner.slot].value;
  Field *to = frame.slots + o.store;
  Value inner;
  if (l.type != ValueType::Integer || r.type != ValueType::Integer || !storable(*to) ||
      !integerBinary(o.inner.op, r.integer, o.constant, inner) || inner.type != ValueType::Integer)
    goto handler;
  std::int32_t right = o.op == static_cast<std::uint8_t>(Operator::Minus)
                           ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(inner.integer))
                           : inner.integer;
  to->value = integerSum(l.integer, right);
  KORVEX_ON();
}

operatorStore: {
  // `x = a op b`.
  KORVEX_OPERANDS();
  if (top - base < 2 || !frame.has(o.slot)) goto handler;
  Field *to = frame.slots + o.slot;
  Value result;
  if (!storable(*to) || !numberBinary(o.op, top[-1].value, top->value, result)) goto handler;
  to->value = result;
  top -= 2;
  KORVEX_ON();
}

slotSlotBinary: {
  // `x op y` of two slots.
  KORVEX_OPERANDS();
  if (!frame.has(o.slot) || !frame.has(o.inner.slot) || top + 2 >= full) goto handler;
  Value result;
  if (!numberBinary(o.op, frame.slots[o.slot].value, frame.slots[o.inner.slot].value, result)) goto slotFirst;
  holdPure(*++top, result);
  KORVEX_ON();
}

slotBinary: {
  // The value on top op a slot.
  KORVEX_OPERANDS();
  if (top - base < 1 || !frame.has(o.slot) || top + 1 >= full) goto handler;
  Value result;
  if (!numberBinary(o.op, top->value, frame.slots[o.slot].value, result)) goto slotFirst;
  holdPure(*top, result);
  KORVEX_ON();
}

slotBinaryStore: {
  // `x = (the value on top) op y`.
  KORVEX_OPERANDS();
  if (top - base < 1 || !frame.has(o.slot) || !frame.has(o.store) || top + 1 >= full) goto handler;
  Field *to = frame.slots + o.store;
  Value result;
  if (!storable(*to) || !numberBinary(o.op, top->value, frame.slots[o.slot].value, result)) goto slotFirst;
  to->value = result;
  --top;
  KORVEX_ON();
}

slotFirst: {
  // A step beginning with LOAD_SLOT whose operator its fast path leaves to
  // the handler (Strings, say): the slot is loaded as the LoadSlot step does,
  // and the instructions behind it go on from their own steps.
  KORVEX_OPERANDS();
  Field *field = frame.slot(o.slot);
  if (!field || field->value.type == ValueType::Error || top + 1 >= full) goto handler;
  holdField(*++top, field, *frame.locals);
  ip = code + o.offset + fixedLength(Layout::Slot);
  goto find;
}

makeTemporary:
argValue: {
  // A value that needs no sharing is its own copy (a by-value argument has
  // no place).
  if (top - base < 1 || needsRelease(top->value)) goto handler;
  Value v = top->value;
  if (!isTemporary(v)) v.flags = 0;
  v.flags |= kTemporary;
  holdPure(*top, v);
  KORVEX_ON();
}
callByName:
callMethod: {
  // A call by name or of a method the loop makes itself unless its case
  // needs the handler: the callee's run becomes the loop's.
  KORVEX_OPERANDS();
  if (top - base < o.slot + (o.kind == Exec::CallMethod)) goto handler;
  cur->ip = code + o.offset;
  cur->stack.top = top;
  InlineCall *call = enterInlineCall(*cur, o);
  if (!call) goto handler;
  call->resume = step;
  call->resumeSteps = steps;
  call->next = calls.innermost;
  calls.innermost = call;
  cur = &call->run();
  KORVEX_TAKE_RUN();
  goto find;
}

leave: {
  // The run `cur` ended with `status`: the loop's own, or a call's, after
  // which the caller goes on.
  InlineCall *call = calls.innermost;
  if (!call) return static_cast<RunStatus>(status);
  calls.innermost = call->next;
  const ExecStep *resume = call->resume, *resumeSteps = call->resumeSteps;
  cur = call->caller;
  status = leaveInlineCall(*call, static_cast<RunStatus>(status));
  KORVEX_TAKE_RUN();
  if (status != kContinue) goto leave;
  if (steps != resumeSteps) goto find;
  step = resume;
  KORVEX_ON();
}
#undef KORVEX_TAKE_RUN
#undef KORVEX_DECIDE
#undef KORVEX_MAY_JUMP
#undef KORVEX_OPERANDS
#undef KORVEX_ON
#undef KORVEX_NEXT
}

} // namespace

std::array<Handler, 256> instructionHandlers = makeHandlers();

void installHandler(Op op, Handler handler) { instructionHandlers[static_cast<std::uint8_t>(op)] = handler; }

RunStatus run(RequestContext &ctx, CodeUnit &unit, std::uint32_t offset, const Value &hostVars) {
  // Nested runs recurse on the machine stack; the memory limit stops runaways.
  checkStackDepth(ctx);
  InterpState &state = interpState(ctx);
  EvalStack &stack = evalStack(ctx);
  state.stack = &stack;
  Machine m{ctx,   state,      stack,           unit,     unit.code, unit.code + unit.length,
            unit.code + (offset < unit.length ? offset : unit.length), stack.top, hostVars, state.running};
  RunningGuard guard(m);
  return loop(m);
}

RunStatus runBody(Machine &m, const std::uint8_t *body) {
  return run(m.ctx, m.unit, static_cast<std::uint32_t>(body - m.code), m.hostVars);
}

void invalidToken(Machine &m) { runtimeError(m.ctx, kInvalidToken); }

std::uint32_t checkedLength(Machine &m) {
  // An instruction the execution form decoded is not decoded again.
  const CodeUnit &unit = m.unit;
  if (unit.execSteps && unit.execCode == m.code && unit.execLength == static_cast<std::uint32_t>(m.end - m.code) &&
      m.ip >= m.code && m.ip < m.end) {
    const ExecStep *step = stepAtOffset({unit.execSteps, unit.execStepAt}, unit, static_cast<std::uint32_t>(m.ip - m.code));
    if (step && step->kind == Exec::Handler) return step->instructionLength;
  }
  Instruction ins;
  if (!decodeInstruction(m.code, static_cast<std::uint32_t>(m.end - m.code), static_cast<std::uint32_t>(m.ip - m.code),
                         ins))
    invalidToken(m);
  return ins.length;
}

const std::uint8_t *jumpTarget(Machine &m, const std::uint8_t *from, std::int32_t distance) {
  std::int64_t target = (from - m.code) + static_cast<std::int64_t>(distance);
  if (target < 0 || target >= m.end - m.code) invalidToken(m);
  return m.code + target;
}

void countRound(Machine &m) {
  std::int64_t &budget = m.state.roundBudget;
  if (budget < 0) return;
  if (budget == 0) abortRequest(m.ctx, "%s", "loop round limit reached");
  --budget;
}

// The unit whose code holds `at`: one of the running units, else one of
// those installed in this request.
CodeUnit *unitHolding(RequestContext &ctx, const std::uint8_t *at) {
  auto holds = [at](const CodeUnit &u) { return u.code && at >= u.code && at < u.code + u.length; };
  for (Machine *m = interpState(ctx).running; m; m = m->outer)
    if (holds(m->unit)) return &m->unit;
  for (CodeUnit *u = ctx.code ? ctx.code->installed : nullptr; u; u = u->below)
    if (holds(*u)) return u;
  return nullptr;
}
