// Constants, variables, fields and elements, places and assignment, and the
// operators. A stack slot keeps, with its value, the place the value came
// from (a tuple field) so that an assignment or a by-reference use can
// write there.
#include <cstring>

#include "codegen/code_bytes.h"
#include "codegen/instruction.h"
#include "core/context.h"
#include "core/predefined_idents.h"
#include "core/runtime_error.h"
#include "interp/elements.h"
#include "interp/frame.h"
#include "interp/handlers.h"
#include "interp/operators.h"

namespace {

constexpr char kNotTupleForReference[] = "The expression before the . must lead to a tuple, to select fields";

const char *nameText(const RequestContext &ctx, Ident name) {
  const char *text = identText(ctx, name);
  return text ? text : "";
}

[[noreturn]] void undefinedVariable(Machine &m, Ident name) {
  runtimeErrorWithName(m.ctx, kUndefinedVariable, nameText(m.ctx, name));
}

StackSlot &push(Machine &m, const Value &v) { return pushSlot(m.ctx, m.stack, v); }

// A slot now holding a field's value with the field as its place.
void holdField(StackSlot &slot, Field *field, const Value &container) {
  slot.value = field->value;
  slot.place = &field->value;
  slot.placeField = field;
  slot.placeIdent = kNoIdent;
  slot.container = container;
}

// A slot now holding a pure value.
void holdValue(StackSlot &slot, const Value &v) {
  slot.value = v;
  slot.place = nullptr;
  slot.placeField = nullptr;
  slot.placeIdent = kNoIdent;
  slot.container = nullValue();
}

const Value &localsValue(Machine &m) { return m.state.frame->locals; }

Tuple *locals(Machine &m) {
  const Value &v = localsValue(m);
  if (v.type != ValueType::Tuple || !v.tuple) invalidToken(m);
  return v.tuple;
}

Field *slotField(Machine &m, std::uint16_t slot) {
  Field *field = fieldAt(locals(m), slot);
  if (!field) invalidToken(m);
  return field;
}

// A predefined server variable as the page driver computes it; Error when
// there is nobody to compute it.
Value predefinedVariable(Machine &m, Ident name) {
  Value v = errorValue();
  if (m.state.readVariable && !m.state.readVariable(m.ctx, name, v)) v = errorValue();
  return v;
}

// A global name (a scope or a predefined variable) as a value without place;
// false for any other name.
bool globalValue(Machine &m, Ident name, Value &out) {
  if (const Value *scope = scopeOf(m.state, name)) {
    out = *scope;
    return true;
  }
  if (isPredefinedVariable(name)) {
    out = predefinedVariable(m, name);
    return true;
  }
  return false;
}

int next(Machine &m, std::uint32_t length) {
  m.ip += length;
  return kContinue;
}

int pushConstant(Machine &m, const Value &v, std::uint32_t length) {
  push(m, v);
  return next(m, length);
}

// The value and index slots of an element access, the index on top.
struct IndexSlots {
  StackSlot &aggregate;
  Value index;
};
IndexSlots indexSlots(Machine &m) {
  needSlots(m, 2);
  Value index = m.stack.top->value;
  popSlot(m.stack);
  return {*m.stack.top, index};
}

Ident indexName(const Value &index, const Field *field) {
  return index.type == ValueType::String && field ? field->ident : kNoIdent;
}

// Stores the value of one slot into the place of another; the value slot
// becomes the stored value, the place slot goes.
int assign(Machine &m, StackSlot &valueSlot, StackSlot &placeSlot) {
  Value stored = assignToPlace(m.ctx, placeSlot.place, valueSlot.value);
  StackSlot &result = *(m.stack.top - 1);
  popSlot(m.stack);
  holdValue(result, stored);
  return next(m, 1);
}

// Whether the instructions behind this PLUS store its result into the
// variable its left operand was loaded from (`s = s + x`: PLACE_SLOT or
// PLACE_VAR of that variable, then ASSIGN), so that the left String dies with
// the assignment and may be extended in place.
bool resultReplacesLeft(Machine &m, const StackSlot &left) {
  const Value *place = left.place;
  if (!place || place->type != ValueType::String || place->bytes != left.value.bytes ||
      place->length != left.value.length || (place->flags & kReadOnly))
    return false;
  const std::uint8_t *at = m.ip + 1;
  if (at < m.end && *at == kFillByte && ((at - m.code) & 1)) ++at;
  if (m.end - at < 5 || ((at - m.code) & 1) || at[4] != static_cast<std::uint8_t>(Op::ASSIGN)) return false;
  const Value &scope = localsValue(m);
  if (scope.type != ValueType::Tuple || !scope.tuple) return false;
  const Field *field = nullptr;
  if (*at == static_cast<std::uint8_t>(Op::PLACE_SLOT)) field = fieldAt(scope.tuple, readU16(at + 2));
  else if (*at == static_cast<std::uint8_t>(Op::PLACE_VAR)) field = findField(scope.tuple, readU16(at + 2));
  return field && &field->value == place;
}

} // namespace

// ---- constants

int handlePushNull(Machine &m) { return pushConstant(m, nullValue(), 1); }
int handlePushTrue(Machine &m) { return pushConstant(m, booleanValue(true), 1); }
int handlePushFalse(Machine &m) { return pushConstant(m, booleanValue(false), 1); }
int handlePushInt8(Machine &m) { return pushConstant(m, integerValue(static_cast<std::int8_t>(m.ip[1])), 2); }
int handlePushInt16(Machine &m) { return pushConstant(m, integerValue(readI16(m.ip + 2)), 4); }
int handlePushInt32(Machine &m) { return pushConstant(m, integerValue(readI32(m.ip + 2)), 6); }

// The text stays in the code; a constant is never changed in place.
int handlePushShortString(Machine &m) {
  std::uint32_t length = checkedLength(m);
  char *text = const_cast<char *>(reinterpret_cast<const char *>(m.ip + 1));
  return pushConstant(m, stringValue(text, length - 2), length);
}

int handlePushString(Machine &m) {
  std::uint32_t length = checkedLength(m);
  char *text = const_cast<char *>(reinterpret_cast<const char *>(m.ip + 4));
  return pushConstant(m, stringValue(text, length - 6), length);
}

// A fresh tuple nobody else holds: its first holder takes it over rather
// than sharing it, so its last release gives its memory back.
int handlePushEmptyTuple(Machine &m) {
  Value v;
  newTupleValue(m.ctx, v);
  v.flags = kTemporary;
  return pushConstant(m, v, 1);
}

int handlePushValue(Machine &m) {
  Value v;
  if (!decodeValueConstant(m.ip + 1, v)) invalidToken(m);
  return pushConstant(m, v, 17);
}

// ---- variables

int handleLoadVar(Machine &m) {
  Ident name = readU16(m.ip + 2);
  Value global;
  if (globalValue(m, name, global)) {
    if (global.type == ValueType::Error) undefinedVariable(m, name);
    return pushConstant(m, global, 4);
  }
  Field *field = findField(locals(m), name);
  if (!field || field->value.type == ValueType::Error) undefinedVariable(m, name);
  holdField(push(m, field->value), field, localsValue(m));
  return next(m, 4);
}

int handleLoadSlot(Machine &m) {
  Field *field = slotField(m, readU16(m.ip + 2));
  if (field->value.type == ValueType::Error) undefinedVariable(m, field->ident);
  holdField(push(m, field->value), field, localsValue(m));
  return next(m, 4);
}

// Always a local: an assignment to a global name (gl, SrvDate) makes a local
// of that name, which reads of the name never see.
int handlePlaceVar(Machine &m) {
  Ident name = readU16(m.ip + 2);
  Field *field = findOrAddField(m.ctx, locals(m), name);
  holdField(push(m, field->value), field, localsValue(m));
  return next(m, 4);
}

int handlePlaceSlot(Machine &m) {
  Field *field = slotField(m, readU16(m.ip + 2));
  holdField(push(m, field->value), field, localsValue(m));
  return next(m, 4);
}

// ---- fields and elements

int handleLoadField(Machine &m) {
  needSlots(m, 1);
  StackSlot &slot = *m.stack.top;
  Value tuple = slot.value;
  holdField(slot, readField(m.ctx, tuple, readU16(m.ip + 2)), tuple);
  return next(m, 4);
}

int handlePlaceField(Machine &m) {
  needSlots(m, 1);
  StackSlot &slot = *m.stack.top;
  Value tuple = slot.value;
  holdField(slot, placeField(m.ctx, tuple, readU16(m.ip + 2)), tuple);
  return next(m, 4);
}

int handleLoadIndex(Machine &m) {
  IndexSlots s = indexSlots(m);
  Value aggregate = s.aggregate.value;
  Element e = readElement(m.ctx, aggregate, s.index);
  if (e.field) {
    holdField(s.aggregate, e.field, aggregate);
    s.aggregate.placeIdent = indexName(s.index, e.field);
  } else {
    holdValue(s.aggregate, e.value);
  }
  return next(m, 1);
}

int handlePlaceIndex(Machine &m) {
  IndexSlots s = indexSlots(m);
  Value aggregate = s.aggregate.value;
  Field *field = placeElement(m.ctx, aggregate, s.index);
  holdField(s.aggregate, field, aggregate);
  s.aggregate.placeIdent = indexName(s.index, field);
  return next(m, 1);
}

// ---- references for built-in arguments of kind F: a value with its name,
// Error where the variable, field or element does not exist.

int handleRefVar(Machine &m) {
  Ident name = readU16(m.ip + 2);
  Value global;
  if (globalValue(m, name, global)) {
    push(m, global).placeIdent = name;
    return next(m, 4);
  }
  Field *field = findField(locals(m), name);
  if (field) holdField(push(m, field->value), field, localsValue(m));
  else push(m, errorValue());
  m.stack.top->placeIdent = name;
  return next(m, 4);
}

int handleRefSlot(Machine &m) {
  Field *field = slotField(m, readU16(m.ip + 2));
  holdField(push(m, field->value), field, localsValue(m));
  m.stack.top->placeIdent = readU16(m.ip + 4);
  return next(m, 6);
}

int handleRefField(Machine &m) {
  needSlots(m, 1);
  StackSlot &slot = *m.stack.top;
  Value tuple = slot.value;
  if (tuple.type != ValueType::Tuple || !tuple.tuple) runtimeError(m.ctx, kNotTupleForReference);
  Ident name = readU16(m.ip + 2);
  if (Field *field = findField(tuple.tuple, name)) {
    holdField(slot, field, tuple);
  } else {
    holdValue(slot, errorValue());
    slot.container = tuple;
  }
  slot.placeIdent = name;
  return next(m, 4);
}

int handleRefIndex(Machine &m) {
  IndexSlots s = indexSlots(m);
  Value aggregate = s.aggregate.value;
  if (aggregate.type == ValueType::String) {
    bool inside = s.index.type == ValueType::Integer && s.index.integer >= 0 &&
                  static_cast<std::uint32_t>(s.index.integer) < aggregate.length && aggregate.bytes;
    holdValue(s.aggregate, inside ? readElement(m.ctx, aggregate, s.index).value : errorValue());
    return next(m, 1);
  }
  if (aggregate.type != ValueType::Tuple || !aggregate.tuple) runtimeError(m.ctx, kNotIndexable);
  Field *field = nullptr;
  Ident name = kNoIdent;
  if (s.index.type == ValueType::Integer) {
    field = fieldAt(aggregate.tuple, s.index.integer);
  } else if (s.index.type == ValueType::String) {
    name = internIdent(m.ctx, s.index.bytes ? s.index.bytes : "", s.index.length);
    field = findField(aggregate.tuple, name);
  } else {
    runtimeError(m.ctx, kIndexNotInteger);
  }
  if (field) {
    holdField(s.aggregate, field, aggregate);
  } else {
    holdValue(s.aggregate, errorValue());
    s.aggregate.container = aggregate;
  }
  s.aggregate.placeIdent = name;
  return next(m, 1);
}

int handleRefValue(Machine &m) {
  needSlots(m, 1);
  holdValue(*m.stack.top, m.stack.top->value);
  return next(m, 1);
}

int handleMakeTemporary(Machine &m) {
  needSlots(m, 1);
  Value v = m.stack.top->value;
  if (!isTemporary(v)) v = shareValue(m.ctx, v);
  v.flags |= kTemporary;
  holdValue(*m.stack.top, v);
  return next(m, 1);
}

// ---- assignment

int handleAssign(Machine &m) {
  needSlots(m, 2);
  return assign(m, *(m.stack.top - 1), *m.stack.top);
}

int handleAssignReversed(Machine &m) {
  needSlots(m, 2);
  return assign(m, *m.stack.top, *(m.stack.top - 1));
}

// ---- operators

int handleBinary(Machine &m) {
  needSlots(m, 2);
  Value result = binaryOperation(m.ctx, m.ip[1], (m.stack.top - 1)->value, m.stack.top->value);
  popSlot(m.stack);
  holdValue(*m.stack.top, result);
  return next(m, 2);
}

int handlePlus(Machine &m) {
  needSlots(m, 2);
  const StackSlot &leftSlot = *(m.stack.top - 1);
  const Value &left = leftSlot.value, &right = m.stack.top->value;
  // Counting loops add Integers: the sum wraps around in 32 bits.
  Value result = left.type == ValueType::Integer && right.type == ValueType::Integer
                     ? integerValue(static_cast<std::int32_t>(static_cast<std::uint32_t>(left.integer) +
                                                              static_cast<std::uint32_t>(right.integer)))
                 : resultReplacesLeft(m, leftSlot) ? appendOperation(m.ctx, left, right)
                                                   : plusOperation(m.ctx, left, right);
  popSlot(m.stack);
  holdValue(*m.stack.top, result);
  return next(m, 1);
}

int handleUnary(Machine &m) {
  needSlots(m, 1);
  holdValue(*m.stack.top, unaryOperation(m.ctx, m.ip[1], m.stack.top->value));
  return next(m, 2);
}
