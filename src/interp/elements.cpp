#include "interp/elements.h"

#include "core/runtime_error.h"

namespace {

Tuple *tupleOf(const Value &aggregate, const char *error, RequestContext &ctx) {
  if (aggregate.type != ValueType::Tuple || !aggregate.tuple) runtimeError(ctx, error);
  return aggregate.tuple;
}

Ident nameOf(RequestContext &ctx, const Value &index) {
  return internIdent(ctx, index.bytes ? index.bytes : "", index.length);
}

Field *fieldAtIndex(RequestContext &ctx, Tuple *t, const Value &index) {
  Field *field = fieldAt(t, index.integer);
  if (!field) runtimeError(ctx, kIndexOutOfBounds);
  return field;
}

// The index kinds a tuple takes; anything else is refused.
void checkTupleIndex(RequestContext &ctx, const Value &index) {
  if (index.type != ValueType::Integer && index.type != ValueType::String) runtimeError(ctx, kIndexNotInteger);
}

Element characterAt(RequestContext &ctx, const Value &text, const Value &index) {
  if (index.type != ValueType::Integer) runtimeError(ctx, kIndexNotInteger);
  // For "abc" the positions 0 to 2 pass and 3 is refused; an empty string refuses every position.
  if (index.integer < 0 || static_cast<std::uint32_t>(index.integer) >= text.length || !text.bytes)
    runtimeError(ctx, kIndexOutOfBounds);
  // The byte is copied and marked temporary, so assignToPlace can move the copy in without
  // duplicating it again.
  StringRef s = dupString(ctx, text.bytes + index.integer, 1);
  return {stringValue(s.bytes, s.length, kTemporary), nullptr};
}

} // namespace

Field *readField(RequestContext &ctx, const Value &aggregate, Ident name) {
  Field *field = findField(tupleOf(aggregate, kNotTupleBeforeDot, ctx), name);
  // A missing name is an error here, while readElement gives Null for one.
  if (!field) runtimeErrorWithName(ctx, kUndefinedField, identText(ctx, name));
  return field;
}

Element readElement(RequestContext &ctx, const Value &aggregate, const Value &index) {
  if (aggregate.type == ValueType::String) return characterAt(ctx, aggregate, index);
  Tuple *t = tupleOf(aggregate, kNotIndexable, ctx);
  checkTupleIndex(ctx, index);
  if (index.type == ValueType::Integer) {
    Field *field = fieldAtIndex(ctx, t, index);
    return {field->value, field};
  }
  Field *field = findField(t, nameOf(ctx, index));
  if (!field) return {nullValue(), nullptr};
  return {field->value, field};
}

Field *placeField(RequestContext &ctx, const Value &aggregate, Ident name) {
  return findOrAddField(ctx, tupleOf(aggregate, kTupleExpectedForPlace, ctx), name);
}

Field *placeElement(RequestContext &ctx, const Value &aggregate, const Value &index) {
  if (aggregate.type == ValueType::String) {
    // A character of a string is no place; the read's checks come first.
    characterAt(ctx, aggregate, index);
    runtimeError(ctx, kNoPlace);
  }
  Tuple *t = tupleOf(aggregate, kNotIndexable, ctx);
  checkTupleIndex(ctx, index);
  if (index.type == ValueType::Integer) return fieldAtIndex(ctx, t, index);
  return findOrAddField(ctx, t, nameOf(ctx, index));
}

Value assignToPlace(RequestContext &ctx, Value *place, const Value &value) {
  if (!place) runtimeError(ctx, kNoPlace);
  if (place->flags & kReadOnly) runtimeError(ctx, kReadOnlyPlace);
  Value stored = value;
  // The bit must go, or a later assignment from this place would move the value out as well and
  // leave two places holding it unshared.
  if (isTemporary(value)) stored.flags &= ~kTemporary;
  else stored = shareValue(ctx, value);
  Value old = *place;
  *place = stored;
  // Releasing comes last because `value` may be the old value itself, as in `x = x`: its share has
  // to be taken before the old one is given up.
  if (needsRelease(old)) releaseValue(ctx, old);
  return stored;
}
