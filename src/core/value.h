// Values, strings and tuples: the data every page computes with.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/idents.h"
#include "core/positions.h"

struct RequestContext;
struct Tuple;
struct ClassHeader; // a class record of the code generator; plain tuples carry the root class

// Type codes. The numbers are stored in instruction code and session files.
// Codes from String on refer to pool memory and are the ones that need
// releasing (`needsRelease`).
enum class ValueType : std::uint8_t {
  Error = 0,   // undefined, e.g. a slot made by an operation that tolerates undefined variables
  Null = 1,
  Integer = 2,
  Real = 3,
  Boolean = 4,
  String = 5,
  Tuple = 6,
  Closure = 7,
};
constexpr int kValueTypeCount = 8;

// Flag bits
constexpr std::uint8_t kTemporary = 1; // a fresh result nobody else holds: may be moved or changed in place
constexpr std::uint8_t kReadOnly = 2;  // the slot holding it must not be assigned to

// Value: 16 bytes, passed and stored by value (stack slots, tuple fields,
// constants of the instruction code, built-in arguments).
//
//   bytes 0-7    payload:  Integer  int32 in the low 4 bytes (`integer`)
//                          Boolean  0 or 1 in the low 4 bytes (`integer`)
//                          Real     IEEE 754 double (`real`)
//                          String   pointer to the bytes (`bytes`), followed by a NUL
//                                   not counted in the length; null for the empty string
//                          Tuple    pointer to the Tuple record (`tuple`)
//                          Closure  pointer to the environment Tuple (`tuple`)
//                          Error, Null: unused
//   bytes 8-11   second word: String byte count (`length`, at most 0x7fffffff);
//                          Closure code reference (`codeRef`, 0 when unknown); else 0
//   byte 12      type code (ValueType)
//   byte 13      flags: bit 0 kTemporary, bit 1 kReadOnly, other bits zero
//   bytes 14-15  spare; copies carry them along unchanged
//
// Instruction code and session files keep the 32-bit layout (two little-
// endian payload words, type, flags, 6 spare bytes); their readers and
// writers convert at that boundary.
struct Value {
  union {
    char *bytes;
    Tuple *tuple;
    std::int32_t integer;
    double real;
    std::uint64_t payload;
  };
  union {
    std::uint32_t length;
    std::uint32_t codeRef;
  };
  ValueType type;
  std::uint8_t flags;
  std::uint8_t spare[2];
};
static_assert(sizeof(Value) == 16, "a Value is 16 bytes");

inline bool needsRelease(const Value &v) { return v.type >= ValueType::String; }
inline bool isTemporary(const Value &v) { return v.flags & kTemporary; }

// Built as its two words (the type above the length in the second), so that
// writing a new Value takes two stores.
inline Value makeValue(ValueType type) {
  static_assert(std::endian::native == std::endian::little && offsetof(Value, type) == 12 &&
                offsetof(Value, flags) == 13 && offsetof(Value, spare) == 14);
  const std::uint64_t words[2] = {0, static_cast<std::uint64_t>(type) << 32};
  Value v;
  std::memcpy(&v, words, sizeof v);
  return v;
}
inline Value nullValue() { return makeValue(ValueType::Null); }
inline Value errorValue() { return makeValue(ValueType::Error); }
inline Value integerValue(std::int32_t i) {
  Value v = makeValue(ValueType::Integer);
  v.integer = i;
  return v;
}
inline Value realValue(double d) {
  Value v = makeValue(ValueType::Real);
  v.real = d;
  return v;
}
inline Value booleanValue(bool b) {
  Value v = makeValue(ValueType::Boolean);
  v.integer = b ? 1 : 0;
  return v;
}
inline Value stringValue(char *bytes, std::uint32_t length, std::uint8_t flags = 0) {
  Value v = makeValue(ValueType::String);
  v.bytes = bytes;
  v.length = length;
  v.flags = flags;
  return v;
}
inline Value tupleValue(Tuple *t, std::uint8_t flags = 0) {
  Value v = makeValue(ValueType::Tuple);
  v.tuple = t;
  v.flags = flags;
  return v;
}
inline Value closureValue(Tuple *environment, std::uint32_t codeRef) {
  Value v = makeValue(ValueType::Closure);
  v.tuple = environment;
  v.codeRef = codeRef;
  return v;
}

// "Error", "Null", "Integer", "Real", "Boolean", "String", "Tuple" for codes
// 0..6; null for Closure and unknown codes (the table has no entry for them).
const char *typeName(ValueType type);

// ---------------------------------------------------------------- strings

constexpr std::uint32_t kMaxStringLength = 0x7fffffff;

// A string as (pointer, length); the bytes are followed by a NUL.
struct StringRef {
  char *bytes;
  std::uint32_t length;
};

inline StringRef emptyString() { return {nullptr, 0}; }
// Stores the empty string (null, 0) into a String value.
inline void setEmpty(Value &v) {
  v.bytes = nullptr;
  v.length = 0;
}
// A pool copy of "" (one NUL byte): empty, yet not null.
StringRef newEmptyText(RequestContext &ctx);
// A pool copy of n bytes plus a NUL; a null p gives the empty string.
StringRef dupString(RequestContext &ctx, const char *p, std::uint32_t n);
// n1 + n2 bytes plus a NUL, cut to 0x7fffffff bytes when longer.
StringRef concatString(RequestContext &ctx, const char *p1, std::uint32_t n1, const char *p2, std::uint32_t n2);
// concatString for a left operand whose holder is about to take the result
// in its place (`s = s + x`): a string that appendString made and that still
// has room is extended in place, so building a string by appends costs time
// and memory linear in its final length. Nothing may hold p1's text but the
// holder that is replaced.
StringRef appendString(RequestContext &ctx, char *p1, std::uint32_t n1, const char *p2, std::uint32_t n2);
// The length concatString gives: n1 + n2, or 0x7fffffff when that is more.
std::uint32_t concatLength(std::uint32_t n1, std::uint32_t n2);
// -1, 0, 1. Two nulls are equal, a null sorts before any text, otherwise
// unsigned bytes up to the first difference or NUL (lengths are not used).
int compareString(const char *p1, const char *p2);

// ---------------------------------------------------------------- tuples

// A field: a value and its name (0 for a positional field).
struct Field {
  Value value;
  Ident ident;
  std::uint8_t spare[6];
};
static_assert(sizeof(Field) == 24, "a field is 24 bytes");

// Arrays, records, objects, variable scopes and parameter lists. Shared by
// reference: refCount counts the values that hold it. A new tuple's fields
// follow the record in the same pool piece; growth moves them to an array of
// their own. The last holder's release gives the record and its fields back
// to the pool.
struct Tuple {
  std::int32_t capacity; // field slots allocated
  std::int32_t count;    // fields in use, 0..capacity
  std::uint32_t refCount;
  std::uint32_t ownSlots; // field slots in the record's own piece
  ClassHeader *classRef;
  Field *fields;
};
static_assert(sizeof(Tuple) == 32, "the field slots behind a tuple record stay 8-aligned");

// A text buffer with room behind its string, made by appendString: the
// string of `length` bytes at `bytes` may grow in place up to `capacity`
// bytes including its NUL.
struct GrowableText {
  char *bytes;
  std::uint32_t length;
  std::uint32_t capacity;
};
constexpr int kGrowableTexts = 4;

// The interpreter's per-request record: the root class every plain tuple
// carries (the interpreter creates it at start-up; null until then).
struct ValueState {
  ClassHeader *rootClass;
  // The latest buffers appendString made, so that several strings can be
  // built side by side; replaced round robin.
  GrowableText growable[kGrowableTexts];
  int nextGrowable;
  // The source position of the instruction being run, asked for only when a
  // run-time error is raised; null (no position) until the interpreter runs.
  Position (*currentPosition)(RequestContext &ctx);
};
void createValueState(RequestContext &ctx);
void releaseValueState(RequestContext &ctx);

constexpr std::int32_t kDefaultTupleCapacity = 3;

// count 0, refCount 1, the root class, `capacity` field slots.
Tuple *newTuple(RequestContext &ctx, std::int32_t capacity);
// Gives the memory of a tuple nobody holds any more back to the pool.
void giveBackTuple(RequestContext &ctx, Tuple *t);
// Stores a Tuple value (flags 0) holding a new empty tuple of `classRef`
// (the root class when null).
Tuple *newTupleValue(RequestContext &ctx, Value &target, std::int32_t capacity = kDefaultTupleCapacity,
                     ClassHeader *classRef = nullptr);
// A tuple of n positional fields, each holding `fill` as given (not shared).
Tuple *newFilledTuple(RequestContext &ctx, Value &target, ClassHeader *classRef, std::int32_t n,
                      std::int32_t capacity, const Value &fill);

// Field lookups sit on the interpreter's hot path: a linear scan comparing
// 16-bit numbers, expanded in place.
inline Field *findField(const Tuple *t, Ident ident) {
  Field *f = t->fields;
  for (Field *end = f + t->count; f != end; ++f)
    if (f->ident == ident) return f;
  return nullptr;
}
inline Field *fieldAt(const Tuple *t, std::int32_t index) {
  if (index < 0 || index >= t->count) return nullptr;
  return t->fields + index;
}
// The field of that name, or a new last field of that name holding Null.
Field *findOrAddField(RequestContext &ctx, Tuple *t, Ident ident);
// A new last field holding Null, without looking for the name.
Field *appendField(RequestContext &ctx, Tuple *t, Ident ident);
// A new positional field holding Null at the position of `field` (Before)
// or behind it (After); later fields move up. A null or foreign `field`
// stands for the end of the tuple.
Field *insertFieldBefore(RequestContext &ctx, Tuple *t, const Field *field);
Field *insertFieldAfter(RequestContext &ctx, Tuple *t, const Field *field);
// Releases the first field of that name and closes the gap.
void removeField(RequestContext &ctx, Tuple *t, Ident ident);
// Releases n fields from `field` on (fewer when the tuple ends first) and
// closes the gap.
void removeFields(RequestContext &ctx, Tuple *t, const Field *field, std::int32_t n);
// Sets count; when it exceeds the capacity the fields move to a new array of
// `capacity` slots (at least count). Fields that come into use hold Null.
void setCount(RequestContext &ctx, Tuple *t, std::int32_t count, std::int32_t capacity);

// ---------------------------------------------------------------- values

// String: becomes the empty string. Tuple, Closure: one holder less; the
// last one releases every field and gives the tuple's memory back to the
// pool, so nothing may use the tuple after it.
void releaseValue(RequestContext &ctx, Value &v);
// A second holder's copy: strings are copied, tuples and closures shared.
// The result's flags are 0.
Value shareHeldValue(RequestContext &ctx, const Value &v);
inline Value shareValue(RequestContext &ctx, const Value &v) {
  if (needsRelease(v)) return shareHeldValue(ctx, v);
  Value result = v;
  result.flags = 0;
  return result;
}
// A deep copy, independent of the original; readOnly cleared.
Value copyValue(RequestContext &ctx, const Value &v);
// Like copyValue, but the new tuple's fields are shareValue copies.
Value copyTupleLevel(RequestContext &ctx, const Value &v);
// A temporary value as it is; anything else as its copyValue.
Value ownCopy(RequestContext &ctx, const Value &v);

// ---------------------------------------------------------------- text

constexpr char kValue2CharBadType[] = "Value2Char: Internal error: not a valid type: ";

// The value as a NUL-terminated text: Integer "%d", Real "%f", Boolean
// "true"/"false", String its bytes, Tuple "(tuple)", Closure "(closure)";
// null for Null and Error.
const char *Value2Char(RequestContext &ctx, const Value &v);
// Value2Char written to the page URL-encoded in query mode.
void Value2CharUrl(RequestContext &ctx, const Value &v);
