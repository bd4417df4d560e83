#include "interp/operators.h"

#include <climits>
#include <cmath>

#include "core/runtime_error.h"
#include "interp/coerce.h"

namespace {

using BinaryHandler = Value (*)(RequestContext &ctx, Operator op, const Value &left, const Value &right);

// Wrap-around arithmetic: the page language's Integers are 32-bit two's
// complement, and overflow is not an error.
std::int32_t wrap(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }
// Signed overflow is undefined in C++ while unsigned arithmetic wraps, so sums are done on these
// bits: 2147483647 + 1 becomes 0x80000000, which wrap turns into -2147483648.
std::uint32_t bits(std::int32_t i) { return static_cast<std::uint32_t>(i); }

// The order of two comparable things as a Boolean.
template <class T> Value compared(Operator op, T l, T r, const char *error, RequestContext &ctx) {
  // An operator that the calling handler did not take itself arrives here, so the default case is
  // the rejection for that operand type. runtimeError must not return, as no value follows it.
  switch (op) {
  case Operator::Less: return booleanValue(l < r);
  case Operator::Greater: return booleanValue(l > r);
  case Operator::LessEqual: return booleanValue(l <= r);
  case Operator::GreaterEqual: return booleanValue(l >= r);
  case Operator::Equal: return booleanValue(l == r);
  case Operator::NotEqual: return booleanValue(l != r);
  default: runtimeError(ctx, error);
  }
}

Value integerOperation(RequestContext &ctx, Operator op, const Value &left, const Value &right) {
  std::int32_t l = left.integer, r = right.integer;
  switch (op) {
  case Operator::Plus: return integerValue(wrap(bits(l) + bits(r)));
  case Operator::Minus: return integerValue(wrap(bits(l) - bits(r)));
  case Operator::Times: return integerValue(wrap(bits(l) * bits(r)));
  case Operator::Divide:
    if (r == 0) runtimeError(ctx, kIntegerDivisionByZero);
    if (r == -1) return integerValue(wrap(0u - bits(l))); // INT_MIN / -1 wraps to INT_MIN
    return integerValue(l / r);
  case Operator::Remainder:
    if (r == 0) runtimeError(ctx, kIntegerDivisionByZero);
    if (r == -1) return integerValue(0); // INT_MIN % -1 would trap
    return integerValue(l % r);
  // Both operands are already evaluated here, and a nonzero Integer counts as true: 2 && 1 is
  // true, although the bitwise 2 & 1 would be 0.
  case Operator::And: return booleanValue(l != 0 && r != 0);
  case Operator::Or: return booleanValue(l != 0 || r != 0);
  case Operator::Comma: return integerValue(r);
  default: return compared(op, l, r, kIntegerOperatorError, ctx);
  }
}

Value realOperation(RequestContext &ctx, Operator op, const Value &left, const Value &right) {
  double l = left.real, r = right.real;
  switch (op) {
  case Operator::Plus: return realValue(l + r);
  case Operator::Minus: return realValue(l - r);
  case Operator::Times: return realValue(l * r);
  case Operator::Divide:
    // -0.0 equals 0.0, so a negative zero divisor is refused too.
    if (r == 0.0) runtimeError(ctx, kRealDivisionByZero);
    return realValue(l / r);
  case Operator::Remainder:
    // A floating-point remainder with the sign of the left operand.
    if (r == 0.0) runtimeError(ctx, kRealDivisionByZero);
    return realValue(std::fmod(l, r));
  case Operator::Comma: return realValue(r);
  default: return compared(op, l, r, kRealOperatorError, ctx);
  }
}

Value booleanOperation(RequestContext &ctx, Operator op, const Value &left, const Value &right) {
  // Reduced to 0 or 1 first, so that two true values compare equal whatever nonzero integer they
  // hold, and false sorts before true.
  int l = left.integer != 0, r = right.integer != 0;
  switch (op) {
  case Operator::And: return booleanValue(l && r);
  case Operator::Or: return booleanValue(l || r);
  case Operator::Comma: return booleanValue(r);
  default: return compared(op, l, r, kBooleanOperatorError, ctx);
  }
}

// Every empty string compares as "", whether it has bytes or not.
const char *text(const Value &v) { return v.bytes ? v.bytes : ""; }

Value stringOperation(RequestContext &ctx, Operator op, const Value &left, const Value &right) {
  switch (op) {
  case Operator::Plus: {
    StringRef s = concatString(ctx, left.bytes, left.length, right.bytes, right.length);
    return stringValue(s.bytes, s.length);
  }
  case Operator::Comma: {
    Value result = right;
    result.flags = 0;
    return result;
  }
  // The pair of texts becomes one number that is compared with 0: `<` holds when compareString
  // gives a negative result, `==` when it gives 0.
  default: return compared(op, compareString(text(left), text(right)), 0, kStringOperatorError, ctx);
  }
}

Value tupleOperation(RequestContext &ctx, Operator op, const Value &left, const Value &right) {
  switch (op) {
  // Identity, not contents: separate tuples with equal fields are unequal.
  case Operator::Equal: return booleanValue(left.tuple == right.tuple);
  case Operator::NotEqual: return booleanValue(left.tuple != right.tuple);
  case Operator::Comma: {
    Value result = right;
    result.flags = 0;
    return result;
  }
  default: runtimeError(ctx, kTupleOperatorError);
  }
}

Value nullOperation(RequestContext &ctx, Operator op, const Value &, const Value &) {
  switch (op) {
  case Operator::Equal: return booleanValue(true);
  case Operator::NotEqual: return booleanValue(false);
  case Operator::Comma: return nullValue();
  default: runtimeError(ctx, kNullOperatorError);
  }
}

// Indexed by the common type; Error and Closure have no operators.
constexpr BinaryHandler kBinaryHandlers[kValueTypeCount] = {
    nullptr, nullOperation, integerOperation, realOperation, booleanOperation, stringOperation, tupleOperation,
    nullptr,
};

Value withoutFlags(Value v) {
  v.flags = 0;
  return v;
}

// Both operands as their common type.
ValueType toCommonType(RequestContext &ctx, Value &left, Value &right) {
  // Overwrites the caller's variables, so callers pass copies and keep the originals. For "n=" + 5
  // the right copy becomes the String "5" and the left one stays as it is.
  ValueType type = commonType(left.type, right.type);
  if (left.type != type) left = coerce(ctx, left, type);
  if (right.type != type) right = coerce(ctx, right, type);
  return type;
}

void releaseIfTemporary(RequestContext &ctx, Value v) {
  if (isTemporary(v) && needsRelease(v)) releaseValue(ctx, v);
}

} // namespace

Value binaryOperation(RequestContext &ctx, std::uint8_t op, const Value &left, const Value &right) {
  Value l = left, r = right;
  ValueType type = toCommonType(ctx, l, r);
  auto code = static_cast<std::uint8_t>(type);
  // The range test has to come first, or a bad type code would read past the table. An unknown op
  // is not caught here but in the handler's default case.
  if (code >= kValueTypeCount || !kBinaryHandlers[code]) internalError(ctx, kNoOperatorTable, code);
  return withoutFlags(kBinaryHandlers[code](ctx, static_cast<Operator>(op), l, r));
}

namespace {

Value plus(RequestContext &ctx, const Value &left, const Value &right, bool leftDies) {
  Value l = left, r = right;
  switch (toCommonType(ctx, l, r)) {
  case ValueType::Integer: return integerValue(wrap(bits(l.integer) + bits(r.integer)));
  case ValueType::Real: return realValue(l.real + r.real);
  case ValueType::String: {
    // The type of the original operand counts: in 5 + "x" the left text was only just made by the
    // conversion, so there is no stored String to extend and concatString builds "5x".
    StringRef s = leftDies && left.type == ValueType::String
                      ? appendString(ctx, left.bytes, left.length, r.bytes, r.length)
                      : concatString(ctx, l.bytes, l.length, r.bytes, r.length);
    // The operands may go only after the concatenation has read their bytes.
    releaseIfTemporary(ctx, left);
    releaseIfTemporary(ctx, right);
    return stringValue(s.bytes, s.length, kTemporary);
  }
  default: runtimeError(ctx, kPlusOperandError);
  }
}

} // namespace

Value plusOperation(RequestContext &ctx, const Value &left, const Value &right) {
  return plus(ctx, left, right, false);
}

Value appendOperation(RequestContext &ctx, const Value &left, const Value &right) {
  return plus(ctx, left, right, true);
}

Value unaryOperation(RequestContext &ctx, std::uint8_t op, const Value &operand) {
  Value v = coerce(ctx, operand, operand.type);
  switch (v.type) {
  case ValueType::Integer:
    if (op != static_cast<std::uint8_t>(Operator::Negate)) runtimeError(ctx, kIntegerUnaryError);
    // Negating -2147483648 wraps to -2147483648 again instead of overflowing.
    return integerValue(wrap(0u - bits(v.integer)));
  case ValueType::Real:
    if (op != static_cast<std::uint8_t>(Operator::Negate)) runtimeError(ctx, kRealUnaryError);
    return realValue(-v.real);
  case ValueType::Boolean:
    if (op != static_cast<std::uint8_t>(Operator::Not)) runtimeError(ctx, kBooleanUnaryError);
    return booleanValue(v.integer == 0);
  case ValueType::String: runtimeError(ctx, kStringUnaryError);
  case ValueType::Tuple: runtimeError(ctx, kTupleUnaryError);
  default: internalError(ctx, kNoUnaryOperator, static_cast<int>(v.type));
  }
}

bool conditionHolds(RequestContext &ctx, const Value &condition) {
  // No conversion is tried: an Integer 1 as a condition is an error, not true.
  if (condition.type != ValueType::Boolean) runtimeError(ctx, kConditionNotBoolean);
  return condition.integer != 0;
}

// For a false left operand this returns true: the right one is not needed. A non-Boolean has
// already ended in the error of conditionHolds before the negation.
bool andThenDecides(RequestContext &ctx, const Value &left) { return !conditionHolds(ctx, left); }
bool orElseDecides(RequestContext &ctx, const Value &left) { return conditionHolds(ctx, left); }
