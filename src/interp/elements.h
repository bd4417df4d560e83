// Fields and elements of values, read and written without a frame:
// `t.name`, `t[i]`, `t["name"]`, `"abc"[1]`, and storing into a place.
#pragma once

#include "core/idents.h"
#include "core/value.h"

struct RequestContext;

constexpr char kNotTupleBeforeDot[] = "The expression before the . must lead to a tuple.";
constexpr char kUndefinedField[] = "Undefined tuple field";
constexpr char kIndexOutOfBounds[] = "Index out of bounds";
constexpr char kIndexNotInteger[] = "Index must be of type Integer";
constexpr char kNotIndexable[] = "The expression before the [] must lead to a tuple or a string";
constexpr char kTupleExpectedForPlace[] = "Tuple type expected";
constexpr char kNoPlace[] = "Wrong left hand side of assignment.";
constexpr char kReadOnlyPlace[] = "Assignment to read only field/variable";

// An element as read: its value, and the tuple field it came from (null
// for a pure value such as a character of a string or a missing name).
struct Element {
  Value value;
  Field *field;
};

// `t.name` (LOAD_FIELD): the field of that name of a Tuple.
Field *readField(RequestContext &ctx, const Value &aggregate, Ident name);
// `a[i]` (LOAD_INDEX): a Tuple's field by 0-based position (Integer) or by
// name (String; a missing name reads as Null), a String's byte at a 0-based
// position as a new one-byte String.
Element readElement(RequestContext &ctx, const Value &aggregate, const Value &index);

// The field an assignment to `t.name` (PLACE_FIELD) writes: found or added.
Field *placeField(RequestContext &ctx, const Value &aggregate, Ident name);
// The field an assignment to `t[i]` (PLACE_INDEX) writes: an existing one by
// position, or one by name, found or added.
Field *placeElement(RequestContext &ctx, const Value &aggregate, const Value &index);

// Stores `value` into `place` (ASSIGN) and returns what was stored. A
// temporary value moves in with its bit cleared; any other is stored as its
// shareValue (strings copied, tuples shared). The old value is released
// afterwards, and a read-only place keeps it.
Value assignToPlace(RequestContext &ctx, Value *place, const Value &value);
