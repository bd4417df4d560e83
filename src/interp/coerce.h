// Common types of operand pairs and the coercion of a value to a type.
//
//   left \ right   same type   Integer+Real   String+Integer   String+Real   else
//   common type    that type   Real           String           String        Null
//
// A common type of Null means the pair has none: coercing anything to Null
// fails, so only two Null operands get through.
#pragma once

#include "core/value.h"

struct RequestContext;

constexpr char kTypeError[] = "Type error in expression";
constexpr char kNullToInteger[] = "Type error in expression, can't coerce `null' value to Integer";
constexpr char kRealToInteger[] = "Type error in expression, can't coerce Real value to Integer";
constexpr char kBooleanToInteger[] = "Type error in expression, can't coerce Boolean value to Integer";
constexpr char kStringToInteger[] = "Type error in expression, can't coerce string to Integer";
constexpr char kTupleToInteger[] = "Type error in expression, can't coerce tuple to Integer";
constexpr char kNullToReal[] = "Type error in expression, can't coerce `null' value to Real";
constexpr char kBooleanToReal[] = "Type error in expression, can't coerce Boolean value to Real";
constexpr char kStringToReal[] = "Type error in expression, can't coerce string to Real";
constexpr char kTupleToReal[] = "Type error in expression, can't coerce tuple to Real";
constexpr char kNullToBoolean[] = "Type error in expression, can't coerce `null' value to Boolean";
constexpr char kBooleanExpected[] = "Type error in expression, Boolean argument was expected";
constexpr char kBooleanHint[] = "(make sure you have used == instead of =)";
constexpr char kNullToString[] = "Type error in expression, can't coerce `null' value to a string";
constexpr char kBooleanToString[] = "Type error in expression, can't coerce Boolean value to string";
constexpr char kTupleToString[] = "Type error in expression, can't coerce tuple to string";
constexpr char kNullToTuple[] = "Type error in expression, can't coerce `null' value to tuple";
constexpr char kTupleExpected[] = "Type error in expression, tuple argument was expected";
constexpr char kNullToClosure[] = "Type error in expression, can't coerce `null' value";
constexpr char kCoerceBadType[] = "Coerce: Internal Error 1: not a valid type: %i";

// The type both operands are brought to; Null when they have none.
ValueType commonType(ValueType left, ValueType right);

// The value as the target type, or a fatal run-time error naming the
// conversion. Integer -> Real converts, Integer and Real -> String give new
// pool texts ("%d", "%f", marked temporary); a value already of the target
// type comes back unchanged. A Boolean target stores the warning
// kBooleanExpected before the fatal kBooleanHint.
Value coerce(RequestContext &ctx, const Value &v, ValueType target);
