// The call instructions: which procedure or class each one calls, and what
// it leaves on the stack. CALL_INDEX keeps no handler ("Invalid Token").
#include <string>

#include "codegen/code_bytes.h"
#include "codegen/instruction.h"
#include "core/context.h"
#include "core/predefined_idents.h"
#include "core/runtime_error.h"
#include "frontend/definitions.h"
#include "interp/calls.h"
#include "interp/handlers.h"

namespace {

constexpr char kFunctionNotFoundExpr[] = "Called function not found.";
constexpr char kFunctionNotFound[] = "Called function not found";
constexpr char kClassNotFound[] = "Called class not found";
constexpr char kMethodNotFound[] = "Called method not found";
constexpr char kSubclassNotFound[] = "Subclass not found";
constexpr char kMethodNeedsObject[] = "The method call must be applied to an object";
constexpr char kNoSuchMethod[] = "Object does not have a method named ";
constexpr char kMethodClassNoConstructor[] = "Class called as method does not have a constuctor.";

// The decoded call instruction: its site and where the code goes on.
struct DecodedCall {
  CallSite site;
  Ident name;
  const std::uint8_t *after; // behind the instruction and its body
  bool hasObject;            // an object lies below the arguments
};

bool isMethodOp(Op op) { return op == Op::CALL_METHOD || op == Op::CALL_METHOD_ENV || op == Op::CALL_METHOD_EXPR; }

DecodedCall decodeCall(Machine &m) {
  std::uint32_t length = checkedLength(m);
  Op op = static_cast<Op>(*m.ip);
  int count = callArgumentCount(m.ip);
  std::uint32_t bodyEnd = callBodyEnd(m.ip);
  if (bodyEnd && (bodyEnd <= length || bodyEnd > static_cast<std::uint32_t>(m.end - m.ip))) invalidToken(m);
  DecodedCall d{};
  d.name = callName(m.ip);
  d.hasObject = isMethodOp(op);
  d.after = m.ip + (bodyEnd ? bodyEnd : length);
  d.site.instruction = m.ip;
  d.site.body = bodyEnd ? m.ip + length : nullptr;
  d.site.bodyUnit = &m.unit;
  // The initialisation part repeats a tag call's argument names without
  // its argument values: _Init runs without arguments.
  d.site.count = op == Op::CLASS_INIT ? 0 : count;
  needSlots(m, d.site.count + (d.hasObject ? 1 : 0));
  d.site.args = m.stack.top - d.site.count + 1;
  return d;
}

// Pops the arguments (and the object), pushes the value of an expression
// call, and moves on. A return status that a <defbody> stored for this
// frame ends the caller's body as well.
int finishCall(Machine &m, const DecodedCall &d, const Value *value, std::int32_t status) {
  m.stack.top = d.site.args - 1 - (d.hasObject ? 1 : 0);
  if (value) pushSlot(m.ctx, m.stack, *value).value.flags |= kTemporary;
  m.ip = d.after;
  if (status == static_cast<int>(RunStatus::Return) || status == static_cast<int>(RunStatus::ReturnValue))
    return status;
  return kContinue;
}

const Value &currentObject(Machine &m) { return m.state.frame->thisObject; }

HeaderRef classOfValue(Machine &m, const Value &object) {
  if (object.type != ValueType::Tuple || !object.tuple) return {};
  return classOfRef(m.ctx, object.tuple->classRef);
}

// The object of the frame a member tag call refers to: inside an
// environment body the object of the environment that runs it, else the
// object of the caller.
const Value &outerObject(Machine &m) {
  const Frame &f = *m.state.frame;
  if (f.bodyFrame) return f.bodyFrame->thisObject;
  if (f.callerFrame) return f.callerFrame->thisObject;
  return f.thisObject;
}

int callProcedureOrClass(Machine &m, const DecodedCall &d, const HeaderRef &callee, const Value &thisObject,
                         const char *noConstructor) {
  bool wantValue = d.site.instruction[0] == static_cast<std::uint8_t>(Op::CALL) ||
                   d.site.instruction[0] == static_cast<std::uint8_t>(Op::CALL_METHOD_EXPR);
  if (callee.isClass()) {
    Value object = instantiate(m, d.site, callee, noConstructor);
    return finishCall(m, d, wantValue ? &object : nullptr, 0);
  }
  CallOutcome out = callProcedure(m, d.site, callee, thisObject, errorValue());
  if (wantValue && !out.returnedValue) runtimeError(m.ctx, kNoReturnValue);
  return finishCall(m, d, wantValue ? &out.result : nullptr, out.status);
}

int callByName(Machine &m, const DecodedCall &d, const char *notFound) {
  HeaderRef callee = lookupDefinition(m.ctx, d.name);
  if (!callee) runtimeError(m.ctx, notFound);
  return callProcedureOrClass(m, d, callee, currentObject(m), kCalledClassNoConstructor);
}

// CALL_TAG_METHOD: a method of the current object. The editor wrapper is
// transparent outside the editor: its body runs in place of the call.
int callOwnMethod(Machine &m, const DecodedCall &d) {
  if (d.name == idUnderscoreCompEditWrapper && !(m.ctx.definitions && m.ctx.definitions->editorSwitch)) {
    int status = d.site.body ? static_cast<int>(runBody(m, d.site.body)) : 0;
    return finishCall(m, d, nullptr, status == static_cast<int>(RunStatus::Break) ? 0 : status);
  }
  HeaderRef method = findMethod(m.ctx, classOfValue(m, currentObject(m)), d.name);
  if (!method) runtimeError(m.ctx, kMethodNotFound);
  return callProcedureOrClass(m, d, method, currentObject(m), kCalledClassNoConstructor);
}

// CALL_TAG_MEMBER: a nested class (or method) of the current object's class;
// nothing happens when there is none.
int callMember(Machine &m, const DecodedCall &d) {
  HeaderRef member = findMethod(m.ctx, classOfValue(m, currentObject(m)), d.name);
  if (!member) return finishCall(m, d, nullptr, 0);
  return callProcedureOrClass(m, d, member, currentObject(m), kCalledClassNoConstructor);
}

int callOuterMethod(Machine &m, const DecodedCall &d) {
  const Value &object = outerObject(m);
  HeaderRef method = findMethod(m.ctx, classOfValue(m, object), d.name);
  if (!method) runtimeError(m.ctx, kMethodNotFound);
  return callProcedureOrClass(m, d, method, object, kCalledClassNoConstructor);
}

int callSubclass(Machine &m, const DecodedCall &d) {
  const Value &object = outerObject(m);
  HeaderRef cls = findMethod(m.ctx, classOfValue(m, object), d.name);
  if (!cls) runtimeError(m.ctx, kSubclassNotFound);
  return callProcedureOrClass(m, d, cls, object, kCalledClassNoConstructor);
}

int callMethodOnObject(Machine &m, const DecodedCall &d) {
  Value object = (d.site.args - 1)->value;
  if (object.type != ValueType::Tuple || !object.tuple) runtimeError(m.ctx, kMethodNeedsObject);
  HeaderRef method = findMethod(m.ctx, classOfValue(m, object), d.name);
  if (!method) {
    const char *name = identText(m.ctx, d.name);
    std::string text = std::string(kNoSuchMethod) + (name ? name : "");
    runtimeError(m.ctx, text.c_str());
  }
  recordObjectCall(m.ctx, d.name, object);
  return callProcedureOrClass(m, d, method, object, kMethodClassNoConstructor);
}

// CLASS_INIT: _Init of the named class on an object of its own, which the
// instruction drops afterwards. A class without _Init is skipped.
int callClassInit(Machine &m, const DecodedCall &d) {
  HeaderRef cls = lookupDefinition(m.ctx, d.name);
  if (!cls.isClass()) runtimeError(m.ctx, kClassNotFound);
  HeaderRef init = findMethod(m.ctx, cls, idUnderscoreInit);
  if (!init.isProcedure()) return finishCall(m, d, nullptr, 0);
  Value object;
  newTupleValue(m.ctx, object, kDefaultTupleCapacity, asClassRef(cls));
  CallOutcome out = callProcedure(m, d.site, init, object, errorValue());
  releaseValue(m.ctx, object);
  return finishCall(m, d, nullptr, out.status);
}

} // namespace

int handleCall(Machine &m) {
  DecodedCall d = decodeCall(m);
  switch (static_cast<Op>(*m.ip)) {
  case Op::CALL: return callByName(m, d, kFunctionNotFoundExpr);
  case Op::CALL_TAG: return callByName(m, d, kFunctionNotFound);
  case Op::CALL_TAG_CLASS: return callByName(m, d, kClassNotFound);
  case Op::CALL_TAG_METHOD: return callOwnMethod(m, d);
  case Op::CALL_TAG_MEMBER: return callMember(m, d);
  case Op::CALL_TAG_OUTER: return callOuterMethod(m, d);
  case Op::CALL_TAG_SUBCLASS: return callSubclass(m, d);
  case Op::CLASS_INIT: return callClassInit(m, d);
  default: return callMethodOnObject(m, d);
  }
}
