// Common types and coercion, with every failure text.
#include <gtest/gtest.h>

#include <string>

#include "eval_outcome.h"
#include "interp/coerce.h"

namespace {

using VT = ValueType;

// Equal types give themselves, even Error with Error, and Integer with Real gives Real in either
// order. A String absorbs a number on either side, so Integer with String gives String. Null as
// the result means there is no common type, as for Boolean with Integer or Tuple with String.
TEST(CommonType, PairsOfOperandTypes) {
  struct Case {
    VT left, right, common;
  } cases[] = {
      {VT::Integer, VT::Integer, VT::Integer}, {VT::Integer, VT::Real, VT::Real},   {VT::Real, VT::Integer, VT::Real},
      {VT::String, VT::Integer, VT::String},   {VT::Integer, VT::String, VT::String}, {VT::Real, VT::String, VT::String},
      {VT::Boolean, VT::Integer, VT::Null},    {VT::String, VT::Boolean, VT::Null}, {VT::Tuple, VT::String, VT::Null},
      {VT::Null, VT::Integer, VT::Null},       {VT::Null, VT::Null, VT::Null},      {VT::Tuple, VT::Tuple, VT::Tuple},
      {VT::Error, VT::Error, VT::Error},       {VT::Error, VT::Integer, VT::Null},  {VT::Closure, VT::Closure, VT::Closure},
  };
  // Both operand types are printed as numbers on failure, since the loop otherwise would not tell
  // which pair broke.
  for (const Case &c : cases)
    EXPECT_EQ(commonType(c.left, c.right), c.common)
        << static_cast<int>(c.left) << "," << static_cast<int>(c.right);
}

// One source value of each type, made in the request that coerces it.
Value source(RequestContext &ctx, VT type) {
  // The String holds a numeral on purpose: the table below expects "7" to be refused by Integer
  // and Real, which shows that coercion does not parse text. The minus sign and the fraction show
  // up again in the expected Strings "-12" and "1.500000".
  switch (type) {
  case VT::Integer: return integerValue(-12);
  case VT::Real: return realValue(1.5);
  case VT::Boolean: return booleanValue(true);
  case VT::String: return text("7");
  case VT::Tuple: {
    Value t;
    newTupleValue(ctx, t);
    return t;
  }
  case VT::Closure: return closureValue(newTuple(ctx, 1), 0);
  // Null lands here, and so would Error, which the source list below leaves out.
  default: return nullValue();
  }
}

// Five of the seven sources share this outcome: a queued message of class 3 first, then the error
// that ends the evaluation. Null fails with a plain error instead, and a Boolean passes.
constexpr char kBooleanFailure[] = "[3] Type error in expression, Boolean argument was expected; "
                                   "error: (make sure you have used == instead of =)";

// Besides values that already have the target type, just three conversions succeed: Integer to
// Real, Integer to String and Real to String. Null fails for each target, even for Null itself.
TEST(Coerce, EveryTargetFromEverySource) {
  const VT sources[] = {VT::Null, VT::Integer, VT::Real, VT::Boolean, VT::String, VT::Tuple, VT::Closure};
  struct Row {
    VT target;
    // Each row needs all seven texts. A shorter row still compiles, but its last entries become
    // null pointers, which the comparison with a std::string must not get.
    const char *expected[7]; // by source, in the order above
  } rows[] = {
      {VT::Null,
       {"error: Type error in expression", "error: Type error in expression", "error: Type error in expression",
        "error: Type error in expression", "error: Type error in expression", "error: Type error in expression",
        "error: Type error in expression"}},
      {VT::Integer,
       {"error: Type error in expression, can't coerce `null' value to Integer", "Integer -12",
        "error: Type error in expression, can't coerce Real value to Integer",
        "error: Type error in expression, can't coerce Boolean value to Integer",
        "error: Type error in expression, can't coerce string to Integer",
        "error: Type error in expression, can't coerce tuple to Integer", "error: Type error in expression"}},
      {VT::Real,
       {"error: Type error in expression, can't coerce `null' value to Real", "Real -12", "Real 1.5",
        "error: Type error in expression, can't coerce Boolean value to Real",
        "error: Type error in expression, can't coerce string to Real",
        "error: Type error in expression, can't coerce tuple to Real", "error: Type error in expression"}},
      {VT::Boolean,
       {"error: Type error in expression, can't coerce `null' value to Boolean", kBooleanFailure, kBooleanFailure,
        "Boolean true", kBooleanFailure, kBooleanFailure, kBooleanFailure}},
      {VT::String,
       {"error: Type error in expression, can't coerce `null' value to a string", "String \"-12\" temporary",
        "String \"1.500000\" temporary", "error: Type error in expression, can't coerce Boolean value to string",
        "String \"7\"", "error: Type error in expression, can't coerce tuple to string",
        "error: Type error in expression"}},
      {VT::Tuple,
       {"error: Type error in expression, can't coerce `null' value to tuple",
        "error: Type error in expression, tuple argument was expected",
        "error: Type error in expression, tuple argument was expected",
        "error: Type error in expression, tuple argument was expected",
        "error: Type error in expression, tuple argument was expected", "Tuple",
        "error: Type error in expression, tuple argument was expected"}},
      {VT::Closure,
       {"error: Type error in expression, can't coerce `null' value", "error: Type error in expression",
        "error: Type error in expression", "error: Type error in expression", "error: Type error in expression",
        "error: Type error in expression", "Closure"}},
  };
  for (const Row &row : rows)
    for (int i = 0; i < 7; ++i) {
      // Success and failure both come back as text, so one comparison covers both. A String made
      // by conversion is marked temporary, while the source "7" comes back without that mark.
      std::string got = outcome([&](RequestContext &ctx) { return coerce(ctx, source(ctx, sources[i]), row.target); });
      EXPECT_EQ(got, row.expected[i]) << "to " << static_cast<int>(row.target) << " from "
                                      << static_cast<int>(sources[i]);
    }
}

// The source is a plain Integer, so the target alone causes the failure. The message ends with the
// target's number: 0 for Error, 9 for the cast value.
TEST(Coerce, UnknownTargetIsAnInternalError) {
  EXPECT_EQ(outcome([](RequestContext &ctx) { return coerce(ctx, integerValue(1), VT::Error); }),
            "error: Coerce: Internal Error 1: not a valid type: 0");
  EXPECT_EQ(outcome([](RequestContext &ctx) { return coerce(ctx, integerValue(1), static_cast<VT>(9)); }),
            "error: Coerce: Internal Error 1: not a valid type: 9");
}

// This test builds its own request because it inspects the queued message itself, whose position
// the outcome texts above do not show.
TEST(Coerce, WarningCarriesThePositionOfTheRunningInstruction) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  // The hook must be in place before the coercion, which takes the position for its message from
  // it.
  ctx.values->currentPosition = [](RequestContext &) { return Position{12, 5, 0}; };
  EXPECT_THROW(coerce(ctx, integerValue(1), VT::Boolean), RequestAborted);
  // A fatal assertion, because the next lines dereference the head of the list.
  ASSERT_NE(ctx.errors->messageHead, nullptr);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ctx.errors->messageHead->pos, (Position{12, 5, 0}));
  EXPECT_EQ(ctx.errors->messageHead->messageClass, 3);
}

} // namespace
