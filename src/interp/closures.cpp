// <defbody>: running the caller's environment body in a frame that shares
// the caller's variables; body closures, taken with PUSH_BODY and run with
// <defbody expr>.
#include "codegen/code_unit.h"
#include "codegen/opcodes.h"
#include "core/context.h"
#include "core/pool.h"
#include "core/runtime_error.h"
#include "interp/calls.h"
#include "interp/handlers.h"

// The code of the closures taken in this request. A Closure value carries
// the number of its entry (from 1); 0 means the code is not available, as
// for a closure read back from a session.
struct ClosureCode {
  CodeUnit *unit;
  std::uint32_t offset;
};
struct ClosureCodes {
  ClosureCode *entries;
  std::uint32_t count;
  std::uint32_t capacity;
};

namespace {

constexpr char kOutsideDefenv[] = "defbody outside defenv";
constexpr char kDefbodyNotAllowed[] = "Defbody not allowed in this context.";
constexpr char kNotAClosure[] = "Parameter of defbody must evaluate to a closure";
constexpr char kClosureWithoutCode[] = "Closure must not be passed thru session mode.";
constexpr char kClosureTooManyLocals[] = "Restriction: Closure body uses more than 50 local variables";
constexpr std::int32_t kClosureLocals = 50;

ClosureCodes &closureCodes(RequestContext &ctx) {
  InterpState &state = interpState(ctx);
  if (!state.closures) {
    state.closures = poolNew<ClosureCodes>(ctx);
    *state.closures = ClosureCodes{};
  }
  return *state.closures;
}

std::uint32_t codeReference(RequestContext &ctx, CodeUnit *unit, std::uint32_t offset) {
  ClosureCodes &codes = closureCodes(ctx);
  // A closure taken in a loop takes the same body again and again.
  for (std::uint32_t i = codes.count; i > 0 && i + 8 > codes.count; --i)
    if (codes.entries[i - 1].unit == unit && codes.entries[i - 1].offset == offset) return i;
  if (codes.count == codes.capacity) {
    std::uint32_t capacity = codes.capacity * 2 + 8;
    auto *entries = poolNew<ClosureCode>(ctx, capacity);
    for (std::uint32_t i = 0; i < codes.count; ++i) entries[i] = codes.entries[i];
    codes.entries = entries;
    codes.capacity = capacity;
  }
  codes.entries[codes.count++] = {unit, offset};
  return codes.count;
}

const ClosureCode *closureCode(RequestContext &ctx, std::uint32_t ref) {
  const ClosureCodes &codes = closureCodes(ctx);
  return ref >= 1 && ref <= codes.count ? &codes.entries[ref - 1] : nullptr;
}

// The frame that called the running environment with a body.
Frame &environmentCaller(Machine &m) {
  Frame *caller = m.state.frame->callerFrame;
  if (!caller) runtimeError(m.ctx, kOutsideDefenv);
  if (!caller->bodyCode || !caller->bodyUnit) runtimeError(m.ctx, kDefbodyNotAllowed);
  return *caller;
}

std::int32_t localCount(const Value &locals) {
  return locals.type == ValueType::Tuple && locals.tuple ? locals.tuple->count : 0;
}

int runDefbody(Machine &m) {
  Frame &env = *m.state.frame;
  Frame &caller = environmentCaller(m);
  Frame body = caller;
  body.bodyCode = nullptr;
  body.bodyUnit = nullptr;
  body.bodyFrame = &env;
  body.result = nullValue();
  body.status = 0;
  // The caller writes its own output parameters back when it returns.
  body.outCount = 0;
  const std::uint8_t *code = caller.bodyCode;
  CodeUnit &unit = *caller.bodyUnit;
  ++m.ip;
  RunStatus s = runInFrame(m.ctx, body, unit, static_cast<std::uint32_t>(code - unit.code), m.hostVars);
  if (s == RunStatus::ReturnValue) caller.result = body.result;
  return bodyStatus(m, s, body);
}

int runClosure(Machine &m) {
  needSlots(m, 1);
  Value closure = m.stack.top->value;
  popSlot(m.stack);
  if (closure.type != ValueType::Closure) runtimeError(m.ctx, kNotAClosure);
  const ClosureCode *code = closureCode(m.ctx, closure.codeRef);
  if (!code) runtimeError(m.ctx, kClosureWithoutCode);
  Frame frame;
  clearFrame(frame);
  newFilledTuple(m.ctx, frame.locals, nullptr, kClosureLocals, kClosureLocals, nullValue());
  if (closure.tuple) frame.thisObject = tupleValue(closure.tuple);
  frame.callerFrame = m.state.frame;
  frame.bodyFrame = m.state.frame;
  ++m.ip;
  RunStatus s = runInFrame(m.ctx, frame, *code->unit, code->offset, m.hostVars);
  return bodyStatus(m, s, frame);
}

} // namespace

int bodyStatus(Machine &m, RunStatus s, Frame &) {
  switch (s) {
  case RunStatus::Normal: return kContinue;
  case RunStatus::Break: return static_cast<int>(RunStatus::Return);
  default:
    m.state.frame->status = static_cast<std::int32_t>(s);
    return static_cast<int>(RunStatus::Return);
  }
}

int handleDefbody(Machine &m) {
  if (*m.ip == static_cast<std::uint8_t>(Op::DEFBODY)) return runDefbody(m);
  return runClosure(m);
}

Value bodyClosure(Machine &m) {
  Frame &caller = environmentCaller(m);
  // The body runs in 50 fresh locals; a body that reaches further fails
  // there with "Invalid Token".
  if (localCount(m.state.frame->locals) >= kClosureLocals) runtimeError(m.ctx, kClosureTooManyLocals);
  std::uint32_t ref =
      codeReference(m.ctx, caller.bodyUnit, static_cast<std::uint32_t>(caller.bodyCode - caller.bodyUnit->code));
  const Value &object = caller.thisObject;
  Tuple *environment = object.type == ValueType::Tuple ? object.tuple : nullptr;
  if (environment) ++environment->refCount;
  Value v = closureValue(environment, ref);
  v.flags |= kTemporary;
  return v;
}
