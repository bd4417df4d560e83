// Control flow, page text, printing and the tags the interpreter runs
// itself: <forin>, <assign>, and the secure-mode refusals of <shell> and
// <writefile>.
#include <string>

#include "codegen/code_bytes.h"
#include "codegen/opcodes.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/runtime_error.h"
#include "interp/elements.h"
#include "interp/frame.h"
#include "interp/handlers.h"
#include "interp/interpreter.h"
#include "interp/operators.h"

namespace {

constexpr char kForinAggregate[] = "forin aggregate must denote a tuple or string";
constexpr char kForinVariableUsed[] = "Forin variable already used as local variable";

int status(RunStatus s) { return static_cast<int>(s); }

// Moves ip to a jump's target; a jump that does not move forward counts as a
// loop round.
int jumpTo(Machine &m, std::int32_t distance) {
  const std::uint8_t *target = jumpTarget(m, m.ip, distance);
  if (target <= m.ip) countRound(m);
  m.ip = target;
  return kContinue;
}

// Pops the condition on top; jumps when it is `when`.
int conditionalJump(Machine &m, bool when) {
  needSlots(m, 1);
  bool holds = conditionHolds(m.ctx, m.stack.top->value);
  popSlot(m.stack);
  if (holds == when) return jumpTo(m, readI16(m.ip + 2));
  m.ip += 4;
  return kContinue;
}

// && and ||: a deciding left operand stays as the result; otherwise it is
// popped and the right operand follows.
int shortCircuit(Machine &m, bool decides) {
  if (decides) return jumpTo(m, readI16(m.ip + 2));
  popSlot(m.stack);
  m.ip += 4;
  return kContinue;
}

void setLoopIndex(RequestContext &ctx, const HeldPlace &variable, std::int32_t i) {
  Value &v = variable.current();
  Value old = v;
  v = integerValue(i);
  if (needsRelease(old)) releaseValue(ctx, old);
}

struct ForinBodies {
  const std::uint8_t *loop;
  const std::uint8_t *separator;
  std::uint32_t total;
};

ForinBodies forinBodies(Machine &m) {
  std::uint32_t total = readU16(m.ip + 2), second = readU16(m.ip + 4);
  // The loop body runs from 6 and ends with END before the separator, which
  // ends with END before the instruction's end.
  if (second < 7 || total <= second || total > static_cast<std::uint32_t>(m.end - m.ip)) invalidToken(m);
  return {m.ip + 6, m.ip + second, total};
}

// The rounds of a <forin>: the separator from the second round on, then the
// index, then the body. `count` is asked again before every round. Returns
// the status that ends the current run, or kContinue.
template <class Count>
int forinRounds(Machine &m, const ForinBodies &bodies, const HeldPlace &variable, Count count) {
  for (std::int32_t i = 0; i < count(); ++i) {
    countRound(m);
    RunStatus s = RunStatus::Normal;
    if (i > 0) s = runBody(m, bodies.separator);
    if (s == RunStatus::Normal) {
      setLoopIndex(m.ctx, variable, i);
      s = runBody(m, bodies.loop);
    }
    if (s == RunStatus::Break) return kContinue;
    if (s != RunStatus::Normal) return status(s);
  }
  return kContinue;
}

} // namespace

HeldPlace heldPlace(Machine &m, const StackSlot &slot) {
  if (!slot.place) runtimeError(m.ctx, kNoPlace);
  HeldPlace v{slot.place, nullptr, -1};
  if (slot.container.type == ValueType::Tuple && slot.container.tuple && slot.placeField) {
    Tuple *t = slot.container.tuple;
    if (slot.placeField >= t->fields && slot.placeField < t->fields + t->count) {
      v.holder = t;
      v.position = static_cast<std::int32_t>(slot.placeField - t->fields);
    }
  }
  return v;
}

std::uint32_t bodyTagLength(Machine &m) {
  std::uint32_t total = readU16(m.ip + 2);
  if (total < 5 || total > static_cast<std::uint32_t>(m.end - m.ip)) invalidToken(m);
  return total;
}

int handleEnd(Machine &) { return status(RunStatus::Normal); }
int handleBreakOut(Machine &) { return status(RunStatus::Break); }
int handleReturn(Machine &) { return status(RunStatus::Return); }

int handleReturnValue(Machine &m) {
  needSlots(m, 1);
  const Value &v = m.stack.top->value;
  Frame &frame = *m.state.frame;
  frame.result = isTemporary(v) ? v : shareValue(m.ctx, v);
  popSlot(m.stack);
  return status(RunStatus::ReturnValue);
}

int handleJump(Machine &m) { return jumpTo(m, readI16(m.ip + 2)); }
int handleJumpFar(Machine &m) { return jumpTo(m, readI32(m.ip + 2)); }
int handleJumpIfTrue(Machine &m) { return conditionalJump(m, true); }
int handleJumpIfFalse(Machine &m) { return conditionalJump(m, false); }

int handleOrElse(Machine &m) {
  needSlots(m, 1);
  return shortCircuit(m, orElseDecides(m.ctx, m.stack.top->value));
}

int handleAndThen(Machine &m) {
  needSlots(m, 1);
  return shortCircuit(m, andThenDecides(m.ctx, m.stack.top->value));
}

// To the loop's conditional jump, and on to that jump's own target, so the
// loop ends without its condition being evaluated.
int handleBreak(Machine &m) {
  const std::uint8_t *exit = jumpTarget(m, m.ip, readI16(m.ip + 2));
  switch (static_cast<Op>(*exit)) {
  case Op::JUMP:
  case Op::JUMP_IF_TRUE:
  case Op::JUMP_IF_FALSE: break;
  default: invalidToken(m);
  }
  if (m.end - exit < 4 || ((exit - m.code) & 1)) invalidToken(m);
  const std::uint8_t *target = jumpTarget(m, exit, readI16(exit + 2));
  if (target <= m.ip) countRound(m);
  m.ip = target;
  return kContinue;
}

int handlePop(Machine &m) {
  needSlots(m, 1);
  popSlot(m.stack);
  ++m.ip;
  return kContinue;
}

int handlePad(Machine &m) {
  ++m.ip;
  return kContinue;
}

int handleText(Machine &m) {
  std::uint32_t total = checkedLength(m);
  sinkWrite(m.ctx, std::string_view(reinterpret_cast<const char *>(m.ip + 4), total - 4));
  m.ip += total;
  return kContinue;
}

// <forin> (stack: the aggregate, the loop variable's place on top). The
// variable receives the position, not the element.
int handleForin(Machine &m) {
  needSlots(m, 2);
  ForinBodies bodies = forinBodies(m);
  StackSlot &placeSlot = *m.stack.top;
  const Value aggregate = (m.stack.top - 1)->value;
  HeldPlace variable = heldPlace(m, placeSlot);
  Value &held = variable.current();
  int result = kContinue;
  if (aggregate.type == ValueType::Tuple && aggregate.tuple) {
    // The loop holds on to the tuple: the variable that held it may be the
    // loop's own or be released by the body, and a released tuple's memory
    // is used again.
    Tuple *t = aggregate.tuple;
    ++t->refCount;
    if (held.type != ValueType::Error && held.type != ValueType::Null) {
      releaseValue(m.ctx, held);
      held = nullValue();
    }
    result = forinRounds(m, bodies, variable, [t] { return t->count; });
    Value loopHold = aggregate;
    releaseValue(m.ctx, loopHold);
  } else if (aggregate.type == ValueType::String) {
    if (held.type != ValueType::Error && held.type != ValueType::Null) runtimeError(m.ctx, kForinVariableUsed);
    auto length = static_cast<std::int32_t>(aggregate.length);
    result = forinRounds(m, bodies, variable, [length] { return length; });
  } else {
    runtimeError(m.ctx, kForinAggregate);
  }
  // Both slots go, and with them anything a malformed body left above them.
  m.stack.top = &placeSlot - 2;
  if (result != kContinue) return result;
  m.ip += bodies.total;
  return kContinue;
}

// <assign>: the body's output, collected, becomes a String (Null when the
// body wrote nothing).
int handleAssignText(Machine &m) {
  std::uint32_t total = bodyTagLength(m);
  std::string collected;
  {
    SinkGuard guard(m.ctx);
    useCollectingSink(m.ctx, collected);
    runBody(m, m.ip + 4);
  }
  Value text = nullValue();
  if (!collected.empty()) {
    StringRef s = dupString(m.ctx, collected.data(), static_cast<std::uint32_t>(collected.size()));
    text = stringValue(s.bytes, s.length, kTemporary);
  }
  pushSlot(m.ctx, m.stack, text);
  m.ip += total;
  return kContinue;
}

// Gives a slot of the locals its name (the initialisation part).
int handleNameSlot(Machine &m) {
  Tuple *locals = m.state.frame->locals.type == ValueType::Tuple ? m.state.frame->locals.tuple : nullptr;
  Field *field = locals ? fieldAt(locals, readU16(m.ip + 2)) : nullptr;
  if (!field) invalidToken(m);
  field->ident = readU16(m.ip + 4);
  m.ip += 6;
  return kContinue;
}

std::string collectText(Machine &m, const std::uint8_t *code, const Value &hostVars) {
  std::string collected;
  SinkGuard guard(m.ctx);
  useCollectingSink(m.ctx, collected);
  run(m.ctx, m.unit, static_cast<std::uint32_t>(code - m.code), hostVars);
  return collected;
}

bool secureMode(const RequestContext &ctx) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  return !config || config->on(Option::Secure);
}
