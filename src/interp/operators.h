// The value operations of expressions: binary and unary operators, `+`,
// conditions and the short-circuit tests. Each takes its operands by value
// and returns the result; the interpreter loop keeps them on its stack.
#pragma once

#include <cstdint>

#include "core/value.h"

struct RequestContext;

// Operator codes: the ASCII code of a character of the operator, as the
// instructions BINARY and UNARY carry them.
enum class Operator : std::uint8_t {
  Not = 33,          // !   (unary)
  NotEqual = 35,     // !=
  Remainder = 37,    // %
  Times = 42,        // *
  Plus = 43,         // +
  Comma = 44,        // ,
  Minus = 45,        // -
  Divide = 47,       // /
  Less = 60,         // <
  Greater = 62,      // >
  Negate = 95,       // -   (unary)
  Equal = 101,       // ==
  GreaterEqual = 103, // >=
  LessEqual = 108,   // <=
  And = 110,         // &&
  Or = 111,          // ||
};

constexpr char kIntegerOperatorError[] = "This operator does not work on Integer arguments.";
constexpr char kRealOperatorError[] = "This operator does not work on Real arguments.";
constexpr char kBooleanOperatorError[] = "This operator does not work on Boolean arguments.";
constexpr char kStringOperatorError[] = "Operator does not work on strings.";
constexpr char kTupleOperatorError[] = "This operator does not work on tuple arguments.";
constexpr char kNullOperatorError[] = "Type error";
constexpr char kIntegerDivisionByZero[] = "Division by zero";
constexpr char kRealDivisionByZero[] = "division by zero";
constexpr char kNoOperatorTable[] = "Internal Error eval: invalid type: `%d'";
constexpr char kPlusOperandError[] = "Invalid operand types for Plus operator.";
constexpr char kIntegerUnaryError[] = "This unary operator does not work on an Integer argument.";
constexpr char kRealUnaryError[] = "This unary operator does not work on a Real argument.";
constexpr char kBooleanUnaryError[] = "This unary operator does not work on a Boolean argument.";
constexpr char kStringUnaryError[] = "Unary operator does not work on a string argument.";
constexpr char kTupleUnaryError[] = "Unary operator does not work on a tuple argument.";
constexpr char kNoUnaryOperator[] = "Internal Internal error eval: not a valid type for unary expression: `%d'";
constexpr char kConditionNotBoolean[] = "Condition did not return true or false";

// `left op right` (BINARY): both operands are brought to their common type,
// then the operator of that type applies. The result carries no flags.
// Integer arithmetic wraps around in 32 bits; comparisons, `&&` and `||`
// give Booleans; `,` gives the right operand.
Value binaryOperation(RequestContext &ctx, std::uint8_t op, const Value &left, const Value &right);

// `left + right` (PLUS): sum of numbers or concatenation of texts, so
// "n=" + 5 is "n=5". A text result is temporary; temporary text operands are
// released.
Value plusOperation(RequestContext &ctx, const Value &left, const Value &right);
// plusOperation whose left operand's holder takes the result in its place
// right away (`s = s + x`): a String left operand may be extended in place
// (appendString).
Value appendOperation(RequestContext &ctx, const Value &left, const Value &right);

// `-x` on numbers, `!x` on Booleans (UNARY).
Value unaryOperation(RequestContext &ctx, std::uint8_t op, const Value &operand);

// The truth of a condition: only Booleans have one.
bool conditionHolds(RequestContext &ctx, const Value &condition);

// Whether the left operand of `&&` (AND_THEN: false) or `||` (OR_ELSE: true)
// decides the result on its own; it must be a Boolean.
bool andThenDecides(RequestContext &ctx, const Value &left);
bool orElseDecides(RequestContext &ctx, const Value &left);
