// Objects: creating one for a class call (with and without an id), and the
// objects an expression can name: this, parent, creator; also the copy of
// the locals that PUSH_LOCALS gives.
#include "codegen/code_bytes.h"
#include "codegen/headers.h"
#include "core/context.h"
#include "core/predefined_idents.h"
#include "core/runtime_error.h"
#include "interp/calls.h"
#include "interp/handlers.h"

namespace {

constexpr char kInvalidIdType[] = "Invalid type of id parameter";

// The argument that decides the object's id: the one at the id position
// among the positional arguments, or the one named like the id parameter.
const StackSlot *idArgument(const CallSite &site, std::uint16_t position, Ident name) {
  int positional = 0;
  for (int i = 0; i < site.count; ++i) {
    Ident argName = argumentName(site, i);
    if (argName == kNoIdent ? ++positional == position : argName == name) return &site.args[i];
  }
  return nullptr;
}

// Writes a new object back into the place an undefined id argument came
// from (a variable or a field), when it has one.
void storeIntoArgument(RequestContext &ctx, const StackSlot &arg, const Value &object) {
  Value *place = nullptr;
  const Value &c = arg.container;
  if (c.type == ValueType::Tuple && c.tuple) {
    Tuple *t = c.tuple;
    const Field *f = arg.placeField;
    if (f && f >= t->fields && f < t->fields + t->count) place = &t->fields[f - t->fields].value;
    else if (arg.placeIdent != kNoIdent) place = &findOrAddField(ctx, t, arg.placeIdent)->value;
  }
  if (place) storeValue(ctx, *place, object);
}

// The object for a class with an id parameter; `id` receives what goes on
// to the constructor's **x parameter.
Value objectWithId(Machine &m, const CallSite &site, const HeaderRef &cls, Value &id) {
  RequestContext &ctx = m.ctx;
  const std::uint8_t *h = cls.bytes();
  const StackSlot *arg = idArgument(site, readU16(h + kClassIdPosition), readU16(h + kClassIdName));
  Value v = arg ? arg->value : errorValue();
  Value object;
  id = nullValue();
  if (v.type == ValueType::String) {
    id = v;
    Ident name = internIdent(ctx, v.bytes ? v.bytes : "", v.length);
    Tuple *page = interpState(ctx).pageScope.tuple;
    Field *kept = findField(page, name);
    if (kept && kept->value.type == ValueType::Tuple && kept->value.tuple) return shareValue(ctx, kept->value);
    if (kept && kept->value.type != ValueType::Null && kept->value.type != ValueType::Error)
      runtimeError(ctx, kInvalidIdType);
    newTupleValue(ctx, object, kDefaultTupleCapacity, asClassRef(cls));
    storeValue(ctx, findOrAddField(ctx, page, name)->value, object);
    return object;
  }
  if (v.type == ValueType::Null || v.type == ValueType::Error) {
    newTupleValue(ctx, object, kDefaultTupleCapacity, asClassRef(cls));
    if (arg) storeIntoArgument(ctx, *arg, object);
    return object;
  }
  if (v.type != ValueType::Tuple || !v.tuple) runtimeError(ctx, kInvalidIdType);
  id = v;
  return shareValue(ctx, v);
}

// Frames started by a tag call that creates an object.
bool createsObject(const Frame &f) {
  if (!f.callInstruction) return false;
  Op op = static_cast<Op>(f.callInstruction[0]);
  return op == Op::CALL_TAG_CLASS || op == Op::CALL_TAG_MEMBER || op == Op::CALL_TAG_SUBCLASS;
}

bool sameObject(const Value &a, const Value &b) {
  if (a.type != b.type) return false;
  if (a.type == ValueType::Tuple) return a.tuple == b.tuple;
  return a.type == ValueType::Null;
}

Value parentObject(Machine &m) {
  const Frame *current = m.state.frame;
  const Frame *f = current;
  while (f && !createsObject(*f)) f = f->callerFrame;
  if (f && !sameObject(f->thisObject, current->thisObject)) return f->thisObject;
  for (f = f ? f->callerFrame : nullptr; f; f = f->callerFrame)
    if (createsObject(*f)) return f->thisObject;
  return m.state.pageFrame.thisObject;
}

Value creatorObject(Machine &m) {
  const Frame *current = m.state.frame;
  const Frame *f = current;
  while (f && f->callInstruction && static_cast<Op>(f->callInstruction[0]) == Op::CALL_METHOD &&
         sameObject(f->thisObject, current->thisObject) && f->callerFrame)
    f = f->callerFrame;
  if (!f || !f->callInstruction) return nullValue();
  Op op = static_cast<Op>(f->callInstruction[0]);
  if (op == Op::CALL_TAG_MEMBER && f->callerFrame) return f->callerFrame->thisObject;
  if (op == Op::CALL_TAG_SUBCLASS && f->callerFrame && f->callerFrame->callerFrame)
    return f->callerFrame->callerFrame->thisObject;
  return nullValue();
}

// A one-level copy of the locals; behind an @x marker with the parameter
// tuple as _rest.
Value localsCopy(Machine &m) {
  const Frame &f = *m.state.frame;
  Value copy = copyTupleLevel(m.ctx, f.locals);
  if (f.header && f.paramTuple.type == ValueType::Tuple && copy.type == ValueType::Tuple) {
    std::uint16_t marker = readU16(f.header + kProcTupleMarker);
    bool inTable = marker < readU16(f.header + kProcEntryCount);
    Ident markerName = inTable ? readU16(f.header + kProcEntries + kEntrySize * marker + kEntryName) : kNoIdent;
    if (inTable && markerName != idThis)
      findOrAddField(m.ctx, copy.tuple, idUnderscoreRest)->value = shareValue(m.ctx, f.paramTuple);
  }
  copy.flags |= kTemporary;
  return copy;
}

} // namespace

Value instantiate(Machine &m, const CallSite &site, const HeaderRef &cls, const char *noConstructor) {
  RequestContext &ctx = m.ctx;
  HeaderRef ctor = constructorOf(cls);
  if (!ctor) runtimeError(ctx, noConstructor);
  Value id = errorValue();
  Value object;
  if (readU16(cls.bytes() + kClassIdPosition) == 0) newTupleValue(ctx, object, kDefaultTupleCapacity, asClassRef(cls));
  else object = objectWithId(m, site, cls, id);
  object.tuple->classRef = asClassRef(cls);
  CallOutcome out = callProcedure(m, site, ctor, object, id);
  if (out.thisObject.type == ValueType::Tuple && out.thisObject.tuple != object.tuple) {
    releaseValue(ctx, object);
    object = shareValue(ctx, out.thisObject);
  }
  return object;
}

int handleObjectRef(Machine &m) {
  Value v;
  switch (static_cast<Op>(*m.ip)) {
  case Op::PUSH_THIS: v = m.state.frame->thisObject; break;
  case Op::PUSH_PARENT: v = parentObject(m); break;
  case Op::PUSH_CREATOR: v = creatorObject(m); break;
  case Op::PUSH_LOCALS: v = localsCopy(m); break;
  default: v = bodyClosure(m); break;
  }
  pushSlot(m.ctx, m.stack, v);
  ++m.ip;
  return kContinue;
}
