// Binding a call's arguments to the callee's parameters, running the
// callee in a frame of its own, and writing output parameters back. Also
// the instructions that push arguments and compute defaults.
#include <algorithm>
#include <string>
#include <vector>

#include "codegen/code_bytes.h"
#include "codegen/code_unit.h"
#include "codegen/instruction.h"
#include "codegen/headers.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "core/runtime_error.h"
#include "frontend/syntax_tree.h"
#include "interp/calls.h"
#include "interp/elements.h"
#include "interp/exec_form.h"
#include "interp/handlers.h"

namespace {

constexpr char kDefineCalledByEnvironment[] = "Define called by an environment.";
constexpr char kTooManyPositional[] = "Too many positional parameters passed ";
constexpr char kNoPositionalExpected[] = "Tag does not expect any positional parameters";
constexpr char kUnknownParameter[] = "Invalid (unknown) parameter passed";
constexpr char kTooManyOutput[] = "Too many output parameters (must be <= 10)";
constexpr char kUndefinedArgument[] = "Undefined variable or tuple field passed as parameter";
constexpr char kPassedTwice[] = "Parameter passed twice";
constexpr char kMissingParameter[] = "Missing Parameter";
constexpr char kOutputNotCalculated[] = "Output Parameter not calculated";
constexpr char kOutputNotAssignable[] = "Output Parameter can not be assigned";

const char *nameText(const RequestContext &ctx, Ident name) {
  const char *text = identText(ctx, name);
  return text ? text : "";
}

// A parameter as the header's entry table describes it.
struct Parameter {
  std::uint8_t kind;
  bool hasDefault;
  Ident name;
  std::uint16_t slot;
};

Parameter parameterAt(const std::uint8_t *header, int i) {
  const std::uint8_t *e = header + kProcEntries + kEntrySize * i;
  return {e[kEntryKind], e[kEntryHasDefault] != 0, readU16(e + kEntryName), readU16(e + kEntrySlot)};
}

bool isTupleMarker(std::uint8_t kind) { return kind == TKtupleparam; }
bool isEllipsis(std::uint8_t kind) { return kind == TKellipsis; }

// The binding in progress: the callee's frame, its parameters, which of them
// an argument has bound.
// Which parameters an argument has bound; headers of up to 256 parameters
// need no allocation, larger ones take their bits from the request pool.
class BoundSet {
public:
  BoundSet(RequestContext &ctx, int n) {
    if (n > kInline) {
      std::size_t words = (static_cast<std::size_t>(n) + 63) / 64;
      bits_ = poolNew<std::uint64_t>(ctx, words);
      std::fill(bits_, bits_ + words, 0);
    }
  }
  // bits_ may point into the record itself: it never moves.
  BoundSet(const BoundSet &) = delete;
  BoundSet &operator=(const BoundSet &) = delete;
  bool operator[](int i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  void set(int i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }

private:
  static constexpr int kInline = 256;
  std::uint64_t inline_[kInline / 64] = {};
  std::uint64_t *bits_ = inline_;
};

struct Binder {
  Machine &m;
  Frame &frame;
  const CallSite &site;
  const std::uint8_t *header;
  int paramCount;
  int marker;            // index of the tuple marker; paramCount when none
  int ellipsis;          // index of `...`; -1 when none
  BoundSet bound;
  int cursor = 0;        // the next parameter a positional argument binds to
  Value id;              // the id of the object under construction (Error: none)
};

Tuple *localsOf(Binder &b) { return b.frame.locals.tuple; }

// The storage of a parameter: its slot before the tuple marker, its field in
// the parameter tuple behind it (added when missing).
Value &parameterPlace(Binder &b, int i) {
  Parameter p = parameterAt(b.header, i);
  if (i > b.marker) return findOrAddField(b.m.ctx, b.frame.paramTuple.tuple, p.name)->value;
  Field *f = p.slot == kNoSlot ? nullptr : fieldAt(localsOf(b), p.slot);
  if (!f) invalidToken(b.m);
  return f->value;
}

int parameterNamed(const Binder &b, Ident name) {
  for (int i = 0; i < b.paramCount; ++i) {
    Parameter p = parameterAt(b.header, i);
    if (p.name == name && !isTupleMarker(p.kind) && !isEllipsis(p.kind)) return i;
  }
  return -1;
}

std::int32_t positionIn(const Value &container, const Field *field) {
  if (container.type != ValueType::Tuple || !container.tuple || !field) return -1;
  const Tuple *t = container.tuple;
  return field >= t->fields && field < t->fields + t->count ? static_cast<std::int32_t>(field - t->fields) : -1;
}

void bindOutput(Binder &b, int i, const StackSlot &arg) {
  if (b.frame.outCount == kMaxOutputParameters) runtimeError(b.m.ctx, kTooManyOutput);
  OutputParameter &out = b.frame.out[b.frame.outCount++];
  out = {parameterAt(b.header, i).name, arg.place, positionIn(arg.container, arg.placeField), arg.placeIdent,
         arg.container};
  // The call holds on to the tuple of the place until the value is written
  // back: the callee may release its last holder, and a released tuple's
  // memory is used again.
  if (out.container.type == ValueType::Tuple && out.container.tuple) ++out.container.tuple->refCount;
  if (arg.placeField) out.fieldName = arg.placeField->ident;
  Value &place = parameterPlace(b, i);
  storeValue(b.m.ctx, place, errorValue());
}

void bindParameter(Binder &b, int i, const StackSlot &arg) {
  if (b.bound[i]) runtimeErrorWithName(b.m.ctx, kPassedTwice, nameText(b.m.ctx, parameterAt(b.header, i).name));
  b.bound.set(i);
  Parameter p = parameterAt(b.header, i);
  if (p.kind == TKoutparam) return bindOutput(b, i, arg);
  if (p.kind == TKidparam) {
    Value id = b.id.type == ValueType::Error ? nullValue() : b.id;
    return storeValue(b.m.ctx, parameterPlace(b, i), id);
  }
  if (arg.value.type == ValueType::Error) runtimeError(b.m.ctx, kUndefinedArgument);
  storeValue(b.m.ctx, parameterPlace(b, i), arg.value);
}

// `<tag checked>`: an undefined variable named like a parameter passes its
// own name to that parameter.
bool bindBareName(Binder &b, const StackSlot &arg) {
  if (arg.value.type != ValueType::Error || arg.placeIdent == kNoIdent) return false;
  const Frame *caller = b.frame.callerFrame;
  if (!caller || arg.container.type != ValueType::Tuple || arg.container.tuple != caller->locals.tuple) return false;
  int i = parameterNamed(b, arg.placeIdent);
  if (i < 0) return false;
  const char *text = nameText(b.m.ctx, arg.placeIdent);
  StringRef s = dupString(b.m.ctx, text, static_cast<std::uint32_t>(std::char_traits<char>::length(text)));
  StackSlot named = arg;
  named.value = stringValue(s.bytes, s.length, kTemporary);
  bindParameter(b, i, named);
  return true;
}

void bindPositional(Binder &b, const StackSlot &arg) {
  if (bindBareName(b, arg)) return;
  while (b.cursor < b.paramCount && isTupleMarker(parameterAt(b.header, b.cursor).kind)) ++b.cursor;
  if (b.cursor < b.paramCount && isEllipsis(parameterAt(b.header, b.cursor).kind)) {
    if (arg.value.type == ValueType::Error) runtimeError(b.m.ctx, kUndefinedArgument);
    storeValue(b.m.ctx, appendField(b.m.ctx, localsOf(b), kNoIdent)->value, arg.value);
    return;
  }
  if (b.cursor >= b.paramCount) runtimeError(b.m.ctx, b.paramCount ? kTooManyPositional : kNoPositionalExpected);
  bindParameter(b, b.cursor++, arg);
}

bool compatMode(const RequestContext &ctx) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  return config && config->number(Option::Compat) == 1;
}

void bindNamed(Binder &b, Ident name, const StackSlot &arg) {
  int i = parameterNamed(b, name);
  if (i >= 0) return bindParameter(b, i, arg);
  bool acceptAny = b.ellipsis >= 0 || (b.paramCount == 0 && compatMode(b.m.ctx));
  if (!acceptAny) runtimeErrorWithName(b.m.ctx, kUnknownParameter, nameText(b.m.ctx, name));
  if (arg.value.type == ValueType::Error) runtimeError(b.m.ctx, kUndefinedArgument);
  storeValue(b.m.ctx, findOrAddField(b.m.ctx, localsOf(b), name)->value, arg.value);
}

void checkMissing(Binder &b) {
  for (int i = 0; i < b.paramCount; ++i) {
    Parameter p = parameterAt(b.header, i);
    if (p.kind != TKarg || p.hasDefault || b.bound[i]) continue;
    const Field *f = i > b.marker ? findField(b.frame.paramTuple.tuple, p.name)
                                  : (p.slot == kNoSlot ? nullptr : fieldAt(localsOf(b), p.slot));
    if (!f || f->value.type == ValueType::Error) runtimeErrorWithName(b.m.ctx, kMissingParameter, nameText(b.m.ctx, p.name));
  }
}

// The tuple behind @x (a new tuple in the local x) or @this (the object).
void makeParameterTuple(Binder &b) {
  if (b.marker >= b.paramCount) return;
  Ident name = parameterAt(b.header, b.marker).name;
  RequestContext &ctx = b.m.ctx;
  if (name == idThis) {
    if (b.frame.thisObject.type != ValueType::Tuple || !b.frame.thisObject.tuple) newTupleValue(ctx, b.frame.thisObject);
    b.frame.paramTuple = b.frame.thisObject;
    return;
  }
  Field *local = findOrAddField(ctx, localsOf(b), name);
  newTupleValue(ctx, local->value);
  b.frame.paramTuple = local->value;
}

// A new frame: one undefined local per closure slot, named after it.
// A spare locals tuple with room for `slots`, filled with them; null when
// there is none. This and the other pieces of making and ending a frame
// marked always_inline are built into both ways of making a call: they are
// on every call's way, which would otherwise pay for calling them.
[[gnu::always_inline]] inline Tuple *spareLocals(InterpState &state, std::uint16_t slots) {
  for (int i = state.spareLocalsCount - 1; i >= 0; --i) {
    Tuple *t = state.spareLocals[i];
    if (t->capacity < slots) continue;
    state.spareLocals[i] = state.spareLocals[--state.spareLocalsCount];
    for (std::int32_t f = 0; f < slots; ++f) t->fields[f] = Field{errorValue(), kNoIdent, {}};
    t->count = slots;
    return t;
  }
  return nullptr;
}

// Ends the locals of a finished call: what they hold is released, so that
// the memory of values nothing else holds goes back to the pool, and the
// tuple is kept for the next call when nothing else holds it.
[[gnu::always_inline]] inline void recycleLocals(RequestContext &ctx, InterpState &state, Value &locals) {
  Tuple *t = locals.tuple;
  if (locals.type != ValueType::Tuple || !t) return;
  if (t->refCount != 1 || state.spareLocalsCount == kSpareLocals) {
    releaseValue(ctx, locals);
  } else {
    for (std::int32_t i = 0; i < t->count; ++i)
      if (needsRelease(t->fields[i].value)) releaseValue(ctx, t->fields[i].value);
    state.spareLocals[state.spareLocalsCount++] = t;
  }
  locals = nullValue();
}

[[gnu::always_inline]] inline void makeLocals(Machine &m, Frame &frame, const std::uint8_t *header) {
  std::uint16_t slots = readU16(header + kProcSlots);
  Tuple *t = spareLocals(m.state, slots);
  if (t) frame.locals = tupleValue(t);
  else t = newFilledTuple(m.ctx, frame.locals, nullptr, slots, slots, errorValue());
  std::uint16_t entries = readU16(header + kProcEntryCount);
  for (int i = 0; i < entries; ++i) {
    Parameter p = parameterAt(header, i);
    if (p.slot != kNoSlot && p.slot < slots) t->fields[p.slot].ident = p.name;
  }
}

void bindArguments(Binder &b) {
  for (int i = 0; i < b.paramCount; ++i) {
    std::uint8_t kind = parameterAt(b.header, i).kind;
    if (isTupleMarker(kind) && b.marker == b.paramCount) b.marker = i;
    if (isEllipsis(kind) && b.ellipsis < 0) b.ellipsis = i;
  }
  makeParameterTuple(b);
  for (int i = 0; i < b.site.count; ++i) {
    const StackSlot &arg = b.site.args[i];
    Ident name = argumentName(b.site, i);
    if (name == kNoIdent) bindPositional(b, arg);
    else bindNamed(b, name, arg);
  }
  checkMissing(b);
}

// The common call: as many positional arguments as the procedure has
// plain parameters, each with one of its `slots` slots.
bool plainParameters(const std::uint8_t *header, int count, std::uint16_t slots) {
  if (readU16(header + kProcParameters) != count) return false;
  for (int i = 0; i < count; ++i) {
    Parameter p = parameterAt(header, i);
    if (p.kind != TKarg || p.slot == kNoSlot || p.slot >= slots) return false;
  }
  return true;
}

// A call that plainParameters takes, each argument positional and defined.
bool plainCall(const CallSite &site, const std::uint8_t *header, const Frame &frame) {
  for (int i = 0; i < site.count; ++i)
    if (argumentName(site, i) != kNoIdent || site.args[i].value.type == ValueType::Error) return false;
  return plainParameters(header, site.count, static_cast<std::uint16_t>(frame.locals.tuple->count));
}

// Where an output parameter goes back to: the field it came from, found
// again by position since the tuple may have grown meanwhile.
Value *outputTarget(Machine &m, const OutputParameter &out) {
  const Value &c = out.container;
  if (c.type == ValueType::Tuple && c.tuple) {
    Tuple *t = c.tuple;
    if (out.fieldPosition >= 0 && out.fieldPosition < t->count && t->fields[out.fieldPosition].ident == out.fieldName)
      return &t->fields[out.fieldPosition].value;
    if (out.fieldName != kNoIdent) return &findOrAddField(m.ctx, t, out.fieldName)->value;
  }
  if (out.callerPlace && c.type != ValueType::Tuple) return out.callerPlace;
  runtimeError(m.ctx, kOutputNotAssignable);
}

void copyOutputParameters(Machine &m, Frame &frame) {
  for (int i = 0; i < frame.outCount; ++i) {
    const OutputParameter &out = frame.out[i];
    const Field *local = findField(frame.locals.tuple, out.name);
    if (!local && frame.paramTuple.type == ValueType::Tuple) local = findField(frame.paramTuple.tuple, out.name);
    if (!local || local->value.type == ValueType::Error) runtimeError(m.ctx, kOutputNotCalculated);
    Value v = local->value;
    assignToPlace(m.ctx, outputTarget(m, out), v);
  }
  for (int i = 0; i < frame.outCount; ++i)
    if (frame.out[i].container.type == ValueType::Tuple) releaseValue(m.ctx, frame.out[i].container);
}

// Keeps the caller's environment body in place while the callee runs.
class BodyGuard {
public:
  BodyGuard(Frame &caller, const CallSite &site)
      : caller_(caller), code_(caller.bodyCode), unit_(caller.bodyUnit) {
    caller.bodyCode = site.body;
    caller.bodyUnit = site.bodyUnit;
  }
  ~BodyGuard() {
    caller_.bodyCode = code_;
    caller_.bodyUnit = unit_;
  }
  BodyGuard(const BodyGuard &) = delete;
  BodyGuard &operator=(const BodyGuard &) = delete;

private:
  Frame &caller_;
  const std::uint8_t *code_;
  CodeUnit *unit_;
};

class FrameGuard {
public:
  FrameGuard(InterpState &state, Frame &frame) : state_(state), outer_(state.frame) { state.frame = &frame; }
  ~FrameGuard() { state_.frame = outer_; }
  FrameGuard(const FrameGuard &) = delete;
  FrameGuard &operator=(const FrameGuard &) = delete;

private:
  InterpState &state_;
  Frame *outer_;
};

StackSlot &top(Machine &m) {
  needSlots(m, 1);
  return *m.stack.top;
}

int next(Machine &m, std::uint32_t length) {
  m.ip += length;
  return kContinue;
}

// A by-reference argument for a field of `container`: the field with its
// place, or Error with the name when there is no such field yet.
void holdArgument(StackSlot &slot, Field *field, const Value &container, Ident name) {
  slot.value = field ? field->value : errorValue();
  slot.place = field ? &field->value : nullptr;
  slot.placeField = field;
  slot.placeIdent = name;
  slot.container = container;
}

// The frame of a call, made before its arguments are bound: the callee's
// locals, its caller, object, procedure and call instruction.
[[gnu::always_inline]] inline void openFrame(Machine &m, Frame &frame, const CallSite &site, const HeaderRef &proc,
                                             const Value &thisObject) {
  clearFrame(frame);
  const std::uint8_t *header = proc.bytes();
  makeLocals(m, frame, header);
  frame.callerFrame = m.state.frame;
  frame.thisObject = thisObject;
  frame.callInstruction = site.instruction;
  frame.header = header;
  frame.unit = proc.unit;
}

// What the frame's run with status `s` leaves, once the output parameters
// are written back; the frame's locals are kept for the next call.
CallOutcome closeFrame(Machine &m, Frame &frame, RunStatus s) {
  copyOutputParameters(m, frame);
  bool returned = s == RunStatus::ReturnValue;
  recycleLocals(m.ctx, m.state, frame.locals);
  return {returned ? frame.result : nullValue(), frame.thisObject, frame.status, returned};
}

// Whether a procedure takes a call of `count` arguments, each positional and
// defined, without the general binding: a <def> with a usable header and as
// many plain parameters, each with a slot.
bool takesPlainCall(const HeaderRef &proc, int count) {
  return proc.isProcedure() && proc.kind() == static_cast<std::uint8_t>(Op::DEF_HEADER) && procedureUsable(proc) &&
         plainParameters(proc.bytes(), count, readU16(proc.bytes() + kProcSlots));
}

// The arguments of such a call straight into the slots of its open frame.
[[gnu::always_inline]] inline void storePlainArguments(RequestContext &ctx, Frame &frame,
                                                       const CallSite &site) {
  // storeValue, on slots that hold nothing to release yet. A value without
  // flags that needs no sharing is copied whole.
  Field *fields = frame.locals.tuple->fields;
  for (int i = 0; i < site.count; ++i) {
    const Value &arg = site.args[i].value;
    Value &place = fields[parameterAt(frame.header, i).slot].value;
    if (arg.flags == 0 && !needsRelease(arg)) {
      place = arg;
      continue;
    }
    Value v = arg;
    if (isTemporary(v)) v.flags &= static_cast<std::uint8_t>(~kTemporary);
    else v = shareValue(ctx, v);
    place = v;
  }
}

} // namespace

void storeValue(RequestContext &ctx, Value &place, const Value &v) {
  Value old = place;
  if (isTemporary(v)) {
    place = v;
    place.flags &= static_cast<std::uint8_t>(~kTemporary);
  } else {
    place = shareValue(ctx, v);
  }
  if (needsRelease(old)) releaseValue(ctx, old);
}

RunStatus runInFrame(RequestContext &ctx, Frame &frame, CodeUnit &unit, std::uint32_t offset, const Value &hostVars) {
  FrameGuard guard(interpState(ctx), frame);
  return run(ctx, unit, offset, hostVars);
}

namespace {

// The callee's node of the profile: a method by the class that has it
// ("Class.method"), an environment or a def, at the line its code begins.
void describeProcedure(RequestContext &ctx, const HeaderRef &proc, const Value &thisObject) {
  const char *own = identText(ctx, readU16(proc.bytes() + kProcName));
  std::string name = own ? own : "";
  ProfileKind kind = proc.kind() == static_cast<std::uint8_t>(Op::DEFENV_HEADER) ? ProfileKind::Environment
                                                                                : ProfileKind::Def;
  if (thisObject.type == ValueType::Tuple && thisObject.tuple) {
    if (HeaderRef cls = classHolding(ctx, classOfRef(ctx, thisObject.tuple->classRef), proc)) {
      const char *className = identText(ctx, readU16(cls.bytes() + kClassName));
      name = std::string(className ? className : "") + "." + name;
      kind = ProfileKind::Method;
    }
  }
  Position pos = positionAt(ctx, *proc.unit, procedureCodeOffset(proc));
  const char *file = pos.file ? sourceFileName(ctx, pos.file) : nullptr;
  profileDescribe(*ctx.profile, kind, std::move(name), file ? file : "", pos.line);
}

void profileProcedure(RequestContext &ctx, const HeaderRef &proc, const Value &thisObject) {
  if (profileEnter(*ctx.profile, ProfileKind::Def, proc.bytes())) describeProcedure(ctx, proc, thisObject);
}

// Ends the profile's call however the procedure's run ends.
struct ProfiledProcedure {
  Profile *profile;
  ~ProfiledProcedure() {
    if (profile) profileLeave(*profile);
  }
};

} // namespace

CallOutcome callProcedure(Machine &m, const CallSite &site, const HeaderRef &proc, const Value &thisObject,
                          const Value &id) {
  RequestContext &ctx = m.ctx;
  ProfiledProcedure profiled{ctx.profile.get()};
  if (profiled.profile) profileProcedure(ctx, proc, thisObject);
  if (!procedureUsable(proc)) invalidToken(m);
  if (site.body && proc.kind() == static_cast<std::uint8_t>(Op::DEF_HEADER))
    runtimeError(ctx, kDefineCalledByEnvironment);
  checkStackDepth(ctx);
  Frame frame;
  openFrame(m, frame, site, proc, thisObject);
  const std::uint8_t *header = frame.header;
  if (plainCall(site, header, frame)) {
    storePlainArguments(ctx, frame, site);
  } else {
    int params = readU16(header + kProcParameters);
    Binder b{m, frame, site, header, params, params, -1, BoundSet(ctx, params), 0, id};
    bindArguments(b);
  }
  RunStatus s;
  {
    BodyGuard body(*m.state.frame, site);
    s = runInFrame(ctx, frame, *proc.unit, procedureCodeOffset(proc), m.hostVars);
  }
  return closeFrame(m, frame, s);
}

namespace {

// The procedure a CallByName step calls without the handler, or a
// CallMethod step in the class `classRef` of its object, found again only
// when the definitions (or the class) changed since; none when it must take
// the handler's way.
HeaderRef plainCallee(Machine &m, const ExecStep &step, const ClassHeader *classRef) {
  const DefinitionTable *table = m.state.definitions;
  if (!table) return {};
  CallCache &cache = *step.call;
  if (cache.generation != table->generation || cache.classRef != classRef) {
    HeaderRef found = step.kind == Exec::CallMethod ? findMethod(m.ctx, classOfRef(m.ctx, classRef), step.store)
                                                    : lookupDefinition(m.ctx, step.store);
    cache = {takesPlainCall(found, step.slot) ? found : HeaderRef{}, table->generation, classRef};
  }
  return cache.callee;
}

// The object a CallMethod step calls its method on, below the arguments;
// null when there is none, which the handler refuses.
const Value *methodObject(const Machine &m, const ExecStep &step) {
  if (step.kind != Exec::CallMethod) return nullptr;
  const Value &object = (m.stack.top - step.slot)->value;
  return object.type == ValueType::Tuple && object.tuple ? &object : nullptr;
}

InlineCall &spareCall(Machine &m) {
  InlineCall *call = m.state.spareCalls;
  if (call) {
    m.state.spareCalls = call->next;
    return *call;
  }
  // Outside the memory limit: the limit counts these records as machine
  // stack (kInlineCallStack) while they are in use.
  return *new (heapBlock(m.ctx, sizeof(InlineCall))) InlineCall{};
}

// What ending the callee's run puts back, in the order the guards of a
// nested call's run put it back.
void restoreCaller(InlineCall &call) {
  Machine &caller = *call.caller;
  InterpState &state = caller.state;
  state.running = &caller;
  caller.ctx.pool->stackLent -= kInlineCallStack;
  state.frame = call.frame.callerFrame;
  state.frame->bodyCode = call.callerBodyCode;
  state.frame->bodyUnit = call.callerBodyUnit;
}

void keepSpare(InlineCall &call) {
  InterpState &state = call.caller->state;
  call.next = state.spareCalls;
  state.spareCalls = &call;
}

} // namespace

InlineCall *enterInlineCall(Machine &caller, const ExecStep &step) {
  const Value *object = methodObject(caller, step);
  if (step.kind == Exec::CallMethod && !object) return nullptr;
  HeaderRef callee = plainCallee(caller, step, object ? object->tuple->classRef : nullptr);
  if (!callee) return nullptr;
  StackSlot *args = caller.stack.top - step.slot + 1;
  if (std::any_of(args, caller.stack.top + 1, [](const StackSlot &arg) { return arg.value.type == ValueType::Error; }))
    return nullptr;
  RequestContext &ctx = caller.ctx;
  InterpState &state = caller.state;
  if (object) recordObjectCall(ctx, step.store, *object);
  checkStackDepth(ctx, kInlineCallStack);
  InlineCall &call = spareCall(caller);
  CallSite site{caller.ip, args, step.slot, nullptr, &caller.unit};
  openFrame(caller, call.frame, site, callee, object ? *object : state.frame->thisObject);
  storePlainArguments(ctx, call.frame, site);
  call.caller = &caller;
  call.args = args;
  call.count = step.slot;
  Op op = static_cast<Op>(*caller.ip);
  call.wantValue = op == Op::CALL || op == Op::CALL_METHOD_EXPR;
  call.hasObject = object != nullptr;
  CodeUnit &unit = *callee.unit;
  std::uint32_t offset = std::min(procedureCodeOffset(callee), unit.length);
  new (call.runStorage) Machine{ctx,       state,    caller.stack, unit, unit.code, unit.code + unit.length,
                                unit.code + offset, caller.stack.top, caller.hostVars, &caller};
  // Made current as a nested call's run would be: nothing below fails.
  Frame &callerFrame = *state.frame;
  call.callerBodyCode = callerFrame.bodyCode;
  call.callerBodyUnit = callerFrame.bodyUnit;
  callerFrame.bodyCode = nullptr;
  callerFrame.bodyUnit = &caller.unit;
  state.frame = &call.frame;
  ctx.pool->stackLent += kInlineCallStack;
  state.running = &call.run();
  if (ctx.profile) profileProcedure(ctx, callee, call.frame.thisObject);
  return &call;
}

int leaveInlineCall(InlineCall &call, RunStatus s) {
  // closeFrame and finishCall: a plain call has no output parameters.
  Machine &caller = *call.caller;
  if (caller.ctx.profile) profileLeave(*caller.ctx.profile);
  restoreCaller(call);
  Frame &frame = call.frame;
  Value result = frame.result;
  std::int32_t status = frame.status;
  recycleLocals(caller.ctx, caller.state, frame.locals);
  keepSpare(call);
  if (call.wantValue && s != RunStatus::ReturnValue) runtimeError(caller.ctx, kNoReturnValue);
  caller.stack.top = call.args - 1 - (call.hasObject ? 1 : 0);
  if (call.wantValue) {
    result.flags |= kTemporary;
    pushSlot(caller.ctx, caller.stack, result);
  }
  caller.ip += callLength(call.count);
  if (status == static_cast<int>(RunStatus::Return) || status == static_cast<int>(RunStatus::ReturnValue))
    return status;
  return kContinue;
}

void abandonInlineCall(InlineCall &call) {
  if (call.caller->ctx.profile) profileLeave(*call.caller->ctx.profile);
  restoreCaller(call);
  keepSpare(call);
}

// ---- arguments: every argument carries its place so that output
// parameters can write back.

int handleArgument(Machine &m) {
  RequestContext &ctx = m.ctx;
  switch (static_cast<Op>(*m.ip)) {
  case Op::ARG_VAR: {
    Ident name = readU16(m.ip + 2);
    if (const Value *scope = scopeOf(m.state, name)) {
      pushSlot(ctx, m.stack, *scope);
      return next(m, 4);
    }
    if (isPredefinedVariable(name)) {
      Value v = errorValue();
      if (m.state.readVariable && !m.state.readVariable(ctx, name, v)) v = errorValue();
      pushSlot(ctx, m.stack, v);
      return next(m, 4);
    }
    Tuple *locals = m.state.frame->locals.tuple;
    Field *f = findField(locals, name);
    if (!f) {
      f = appendField(ctx, locals, name);
      f->value = errorValue();
    }
    holdArgument(pushSlot(ctx, m.stack, nullValue()), f, m.state.frame->locals, name);
    return next(m, 4);
  }
  case Op::ARG_SLOT: {
    Field *f = fieldAt(m.state.frame->locals.tuple, readU16(m.ip + 2));
    if (!f) invalidToken(m);
    holdArgument(pushSlot(ctx, m.stack, nullValue()), f, m.state.frame->locals, readU16(m.ip + 4));
    return next(m, 6);
  }
  case Op::ARG_FIELD: {
    StackSlot &slot = top(m);
    Value tuple = slot.value;
    if (tuple.type != ValueType::Tuple || !tuple.tuple) runtimeError(ctx, kNotTupleBeforeDot);
    Ident name = readU16(m.ip + 2);
    holdArgument(slot, findField(tuple.tuple, name), tuple, name);
    return next(m, 4);
  }
  case Op::ARG_INDEX: {
    needSlots(m, 2);
    Value index = m.stack.top->value;
    popSlot(m.stack);
    StackSlot &slot = *m.stack.top;
    Value aggregate = slot.value;
    if (aggregate.type == ValueType::Tuple && aggregate.tuple && index.type == ValueType::String) {
      Ident name = internIdent(ctx, index.bytes ? index.bytes : "", index.length);
      holdArgument(slot, findField(aggregate.tuple, name), aggregate, name);
      return next(m, 1);
    }
    Element e = readElement(ctx, aggregate, index);
    if (e.field) {
      holdArgument(slot, e.field, aggregate, kNoIdent);
    } else {
      holdArgument(slot, nullptr, nullValue(), kNoIdent);
      slot.value = e.value;
    }
    return next(m, 1);
  }
  default: { // ARG_VALUE
    StackSlot &slot = top(m);
    Value v = slot.value;
    if (!isTemporary(v)) v = shareValue(ctx, v);
    v.flags |= kTemporary;
    holdArgument(slot, nullptr, nullValue(), kNoIdent);
    slot.value = v;
    return next(m, 1);
  }
  }
}

// ---- defaults, computed by the callee when the caller passed nothing

int handleDefault(Machine &m) {
  Frame &frame = *m.state.frame;
  Field *f = nullptr;
  if (*m.ip == static_cast<std::uint8_t>(Op::DEFAULT_SLOT)) {
    f = fieldAt(frame.locals.tuple, readU16(m.ip + 2));
    if (!f) invalidToken(m);
  } else {
    if (frame.paramTuple.type != ValueType::Tuple || !frame.paramTuple.tuple) invalidToken(m);
    Ident name = readU16(m.ip + 2);
    f = findField(frame.paramTuple.tuple, name);
    if (!f) {
      f = appendField(m.ctx, frame.paramTuple.tuple, name);
      f->value = errorValue();
    }
  }
  if (f->value.type != ValueType::Error) {
    // The default's code is skipped: a skip that does not get past the
    // instruction comes from damaged code (and would never end).
    std::uint16_t skip = readU16(m.ip + 4);
    if (skip < 6) invalidToken(m);
    m.ip = jumpTarget(m, m.ip, skip);
    return kContinue;
  }
  holdArgument(pushSlot(m.ctx, m.stack, nullValue()), f,
               *m.ip == static_cast<std::uint8_t>(Op::DEFAULT_SLOT) ? frame.locals : frame.paramTuple, f->ident);
  return next(m, 6);
}

// The object holds on to its tuple: the slot it came from may release it,
// and a released tuple's memory is used again.
int handleSetThis(Machine &m) {
  const Value &v = top(m).value;
  if (v.type == ValueType::Tuple && v.tuple) m.state.frame->thisObject = shareValue(m.ctx, v);
  return next(m, 1);
}
