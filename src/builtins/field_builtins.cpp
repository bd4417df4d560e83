// Built-ins on one field of a tuple, named by a field reference (`t.f`,
// `t[i]`, `t["f"]`): TuAppField, TuInsField, TuAssField, TuDelField, TuName,
// findex and fname.
//
// The argument's slot carries the tuple and the field. A plain variable is
// no tuple field, although the interpreter keeps it in the tuple of the
// frame's locals: inserting or deleting there would move the other
// variables' slots.
#include "builtins/arguments.h"
#include "builtins/families.h"
#include "core/context.h"
#include "core/idents.h"
#include "interp/frame.h"

namespace {

constexpr char kFirstNotField[] = "First Operand must denote a tuple field";
constexpr char kNotField[] = "Operand must denote a tuple field";

// What a field-reference argument denotes.
struct FieldRef {
  Tuple *tuple;       // the tuple it refers into; null when none
  std::int32_t index; // the field's position; -1 when it is no field
};

bool isFrameLocals(RequestContext &ctx, const Tuple *t) {
  const InterpState *state = ctx.interp;
  return state && state->frame && state->frame->locals.type == ValueType::Tuple && state->frame->locals.tuple == t;
}

FieldRef fieldReference(RequestContext &ctx, const StackSlot &slot) {
  const Value &container = slot.container;
  if (container.type != ValueType::Tuple || !container.tuple) return {nullptr, -1};
  Tuple *t = container.tuple;
  // An undeclared local is nothing to refer into, a declared one no field.
  if (isFrameLocals(ctx, t)) return {slot.value.type == ValueType::Error ? nullptr : t, -1};
  if (!slot.placeField) return {t, -1};
  std::ptrdiff_t index = slot.placeField - t->fields;
  if (index >= 0 && index < t->count) return {t, static_cast<std::int32_t>(index)};
  // The fields moved since the reference was taken (the compiler evaluates a
  // reference first when later arguments have side effects, so this is
  // only a safety net).
  if (const Field *f = slot.placeIdent != kNoIdent ? findField(t, slot.placeIdent) : nullptr)
    return {t, static_cast<std::int32_t>(f - t->fields)};
  return {t, -1};
}

// The identifier a name argument gives a field; the empty name is none.
Ident nameIdent(RequestContext &ctx, const Value &name) {
  if (name.type != ValueType::String || name.length == 0 || !name.bytes) return kNoIdent;
  return internIdent(ctx, name.bytes, name.length);
}

// A name is given to a field only when no field of the tuple has it yet.
Ident freeName(const Tuple *t, Ident name) { return name != kNoIdent && !findField(t, name) ? name : kNoIdent; }

// The name argument at `index` (Null or String), when the call has one.
Ident nameArgument(RequestContext &ctx, int count, StackSlot *args, int index) {
  if (index >= count) return kNoIdent;
  return nameIdent(ctx, argumentOrNull(ctx, args, index, ValueType::String));
}

// A value as a field gets it from an assignment; an undefined one (from a
// field reference) becomes Null.
Value storedForm(RequestContext &ctx, const Value &v) {
  if (v.type == ValueType::Error) return nullValue();
  if (!isTemporary(v)) return shareValue(ctx, v);
  Value moved = v;
  moved.flags &= ~kTemporary;
  return moved;
}

void finish(RequestContext &ctx, int count, StackSlot *args, int from, const Value &result) {
  releaseArguments(ctx, count, args, from);
  setResult(args, result);
}

enum class Side : std::uint8_t { Before, After };

// TuInsField(t.f, v [, name]), TuAppField(t.f, v [, name]): a new field
// holding v before or after field f.
void insertField(RequestContext &ctx, int count, StackSlot *args, Side side) {
  FieldRef ref = fieldReference(ctx, args[0]);
  if (ref.index < 0) builtinError(ctx, kFirstNotField);
  Ident name = freeName(ref.tuple, nameArgument(ctx, count, args, 2));
  Value stored = storedForm(ctx, args[1].value);
  const Field *at = ref.tuple->fields + ref.index;
  Field *f = side == Side::Before ? insertFieldBefore(ctx, ref.tuple, at) : insertFieldAfter(ctx, ref.tuple, at);
  f->value = stored;
  f->ident = name;
  finish(ctx, count, args, 2, nullValue());
}

void builtinTuInsField(RequestContext &ctx, int count, StackSlot *args) { insertField(ctx, count, args, Side::Before); }
void builtinTuAppField(RequestContext &ctx, int count, StackSlot *args) { insertField(ctx, count, args, Side::After); }

// TuAssField(t.f, v [, name]): v into field f, which takes the name (or
// becomes unnamed).
void builtinTuAssField(RequestContext &ctx, int count, StackSlot *args) {
  FieldRef ref = fieldReference(ctx, args[0]);
  if (ref.index < 0) builtinError(ctx, kFirstNotField);
  Ident name = freeName(ref.tuple, nameArgument(ctx, count, args, 2));
  Field &f = ref.tuple->fields[ref.index];
  Value old = f.value;
  f.value = storedForm(ctx, args[1].value);
  f.ident = name;
  if (needsRelease(old)) releaseValue(ctx, old);
  finish(ctx, count, args, 2, nullValue());
}

// TuDelField(t.f [, count]): deletes count fields from f on; a reference
// to something that is no field deletes nothing.
void builtinTuDelField(RequestContext &ctx, int count, StackSlot *args) {
  FieldRef ref = fieldReference(ctx, args[0]);
  if (!ref.tuple) builtinError(ctx, kNotField);
  std::int32_t n = integerArgument(ctx, count, args, 1, 1);
  if (ref.index >= 0 && n > 0) removeFields(ctx, ref.tuple, ref.tuple->fields + ref.index, n);
  finish(ctx, count, args, 0, nullValue());
}

// TuName(t.f, name): renames field f; Null, or a name another field (or f)
// already has, leaves it unnamed.
void builtinTuName(RequestContext &ctx, int count, StackSlot *args) {
  FieldRef ref = fieldReference(ctx, args[0]);
  if (ref.index < 0) builtinError(ctx, kNotField);
  Ident name = freeName(ref.tuple, nameArgument(ctx, count, args, 1));
  ref.tuple->fields[ref.index].ident = name;
  finish(ctx, count, args, 0, nullValue());
}

void builtinFindex(RequestContext &ctx, int count, StackSlot *args) {
  FieldRef ref = fieldReference(ctx, args[0]);
  finish(ctx, count, args, 0, ref.index < 0 ? nullValue() : integerValue(ref.index));
}

void builtinFname(RequestContext &ctx, int count, StackSlot *args) {
  FieldRef ref = fieldReference(ctx, args[0]);
  Ident ident = ref.index < 0 ? kNoIdent : ref.tuple->fields[ref.index].ident;
  const char *text = identText(ctx, ident);
  Value result = text ? newStringResult(ctx, std::string_view(text, identLength(ctx, ident))) : nullValue();
  finish(ctx, count, args, 0, result);
}

} // namespace

extern const BuiltinEntry kFieldBuiltins[] = {
    {"TuAppField", builtinTuAppField, 2, 3, "FlF"},
    {"TuInsField", builtinTuInsField, 2, 3, "FlF"},
    {"TuAssField", builtinTuAssField, 2, 3, "FlF"},
    {"TuDelField", builtinTuDelField, 1, 2, "F"},
    {"TuName", builtinTuName, 2, 2, "F"},
    {"findex", builtinFindex, 1, 1, "F"},
    {"fname", builtinFname, 1, 1, "F"},
    {"", nullptr, 0, 0, nullptr},
};
