// Operators on values: each case runs in a request of its own, so a fatal
// error shows as the message that ended the request.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "eval_outcome.h"
#include "interp/operators.h"
#include "support/tuple_builders.h"

namespace {

// An operand: a plain value, or one of the tuples (or a closure) made in the
// request that runs the case. Tuples 1 and 2 have equal fields.
struct Operand {
  // For T1, T2 and C this is only Null, so a failure message that describes it has to print the
  // made number as well.
  Value value;
  // Zero means that value is the operand. Otherwise it is an index into Made::tuples: 1 and 2 for
  // the tuples, 3 for the closure.
  int made = 0;
};

Operand I(std::int32_t i) { return {integerValue(i)}; }
Operand R(double d) { return {realValue(d)}; }
Operand B(bool b) { return {booleanValue(b)}; }
Operand S(const char *literal) { return {text(literal)}; }
Operand N() { return {nullValue()}; }
Operand E() { return {errorValue()}; }
// A tuple is made with a request's context, and these constants outlive every request. They carry
// only a number, which Made resolves inside the request of the case.
const Operand T1{nullValue(), 1};
const Operand T2{nullValue(), 2};
const Operand C{nullValue(), 3};
// Length 0 with a null byte pointer, unlike S(""), which starts from a real literal. Comparing and
// joining must go by the length and not follow the pointer.
Operand emptyNull() { return {stringValue(nullptr, 0)}; }

struct Made {
  Value tuples[4];
  explicit Made(RequestContext &ctx) {
    for (int n = 1; n <= 2; ++n) {
      Tuple *t = newTupleValue(ctx, tuples[n]);
      addField(ctx, t, "x", integerValue(1));
    }
    Tuple *environment = newTuple(ctx, 1);
    tuples[3] = closureValue(environment, 0);
  }
  Value operator()(const Operand &o) const { return o.made ? tuples[o.made] : o.value; }
};

struct BinaryCase {
  Operand left;
  int op;
  Operand right;
  const char *expected;
};

// The operands are resolved inside the callback because the tuples need its context. The text
// returned is the described value or the fatal message after "error: ", so one comparison covers
// both endings.
std::string runBinary(const BinaryCase &c) {
  return outcome([&](RequestContext &ctx) {
    Made made(ctx);
    return binaryOperation(ctx, static_cast<std::uint8_t>(c.op), made(c.left), made(c.right));
  });
}

// Operators of one character use its code, 43 for + and 60 for <, so hand-written units can pass
// '<' to UnitBuilder::binary. Equality is 101, the code of 'e', and those units pass 'e' for it.
constexpr int kPlus = 43, kMinus = 45, kTimes = 42, kDivide = 47, kRemainder = 37, kLess = 60, kGreater = 62,
              kLessEqual = 108, kGreaterEqual = 103, kEqual = 101, kNotEqual = 35, kAnd = 110, kOr = 111,
              kComma = 44;

void checkBinary(const std::vector<BinaryCase> &cases) {
  for (const BinaryCase &c : cases) {
    EXPECT_EQ(runBinary(c), c.expected) << describe(c.left.value) << " (" << c.left.made << ") op " << c.op << " "
                                        << describe(c.right.value) << " (" << c.right.made << ")";
  }
}

// Results wrap to 32 bits: 65536 * 65536 is 2^32, which leaves 0. Division truncates toward zero,
// so -7 % 3 is -7 + 2 * 3 = -1, with the sign of the left operand. INT_MIN divided by -1 does not
// fit and is undefined in plain C++, yet a fixed result is expected. A code that Integers do not
// support, here 94, ends the request.
TEST(BinaryOperators, IntegerArithmeticWrapsAndDivisionTruncates) {
  checkBinary({
      {I(2), kPlus, I(3), "Integer 5"},
      {I(INT_MAX), kPlus, I(1), "Integer -2147483648"},
      {I(INT_MIN), kMinus, I(1), "Integer 2147483647"},
      {I(65536), kTimes, I(65536), "Integer 0"},
      {I(-3), kTimes, I(4), "Integer -12"},
      {I(7), kDivide, I(2), "Integer 3"},
      {I(-7), kDivide, I(2), "Integer -3"},
      {I(-7), kRemainder, I(3), "Integer -1"},
      {I(7), kRemainder, I(-3), "Integer 1"},
      {I(INT_MIN), kDivide, I(-1), "Integer -2147483648"},
      {I(INT_MIN), kRemainder, I(-1), "Integer 0"},
      {I(7), kDivide, I(0), "error: Division by zero"},
      {I(7), kRemainder, I(0), "error: Division by zero"},
      {I(0), kDivide, I(0), "error: Division by zero"},
      {I(1), kComma, I(2), "Integer 2"},
      {I(2), 94, I(3), "error: This operator does not work on Integer arguments."},
  });
}

// kAnd and kOr take Integers, count nonzero as true and give a Boolean. Comparing INT_MIN with
// INT_MAX rules out ordering by a wrapping subtraction: the difference would come out as 1 and
// make the smaller number look larger.
TEST(BinaryOperators, IntegerComparisonsAndLogic) {
  checkBinary({
      {I(-2), kLess, I(3), "Boolean true"},
      {I(3), kLess, I(-2), "Boolean false"},
      {I(INT_MIN), kLess, I(INT_MAX), "Boolean true"},
      {I(3), kGreater, I(2), "Boolean true"},
      {I(2), kLessEqual, I(2), "Boolean true"},
      {I(1), kGreaterEqual, I(2), "Boolean false"},
      {I(2), kEqual, I(2), "Boolean true"},
      {I(2), kNotEqual, I(2), "Boolean false"},
      {I(2), kAnd, I(-1), "Boolean true"},
      {I(2), kAnd, I(0), "Boolean false"},
      {I(0), kOr, I(5), "Boolean true"},
      {I(0), kOr, I(0), "Boolean false"},
  });
}

// One Real operand makes the whole operation Real, and with it the error text: 7.0 / 0 reports
// division by zero in lower case, where two Integers report it with a capital. Negative zero
// counts as zero. 7 % 2.5 is 7 - 2 * 2.5 = 2.
TEST(BinaryOperators, RealsAndMixedNumbers) {
  checkBinary({
      {I(1), kPlus, R(2.5), "Real 3.5"},
      {R(2.5), kMinus, I(1), "Real 1.5"},
      {R(1.5), kTimes, R(2), "Real 3"},
      {I(7), kDivide, R(2), "Real 3.5"},
      {R(7.0), kDivide, I(0), "error: division by zero"},
      {I(7), kDivide, R(0.0), "error: division by zero"},
      {R(1), kDivide, R(-0.0), "error: division by zero"},
      // The remainder of Reals takes the sign of the left operand.
      {R(-7.5), kRemainder, R(2), "Real -1.5"},
      {R(7.5), kRemainder, R(-2), "Real 1.5"},
      {I(7), kRemainder, R(2.5), "Real 2"},
      {R(7.5), kRemainder, I(0), "error: division by zero"},
      {R(7.5), kRemainder, R(0.0), "error: division by zero"},
      {R(1.5), kLess, I(2), "Boolean true"},
      {I(2), kEqual, R(2.0), "Boolean true"},
      {R(2.5), kGreaterEqual, R(2.5), "Boolean true"},
      {R(2.5), kNotEqual, R(2.5), "Boolean false"},
      {R(1), kAnd, R(1), "error: This operator does not work on Real arguments."},
      {R(1), kOr, I(0), "error: This operator does not work on Real arguments."},
      {I(1), kComma, R(2), "Real 2"},
  });
}

// false sorts below true. Arithmetic is refused, and comparing with an Integer ends the request
// instead of treating 1 as true.
TEST(BinaryOperators, Booleans) {
  checkBinary({
      {B(true), kGreater, B(false), "Boolean true"},
      {B(false), kLess, B(true), "Boolean true"},
      {B(true), kEqual, B(true), "Boolean true"},
      {B(true), kNotEqual, B(false), "Boolean true"},
      {B(true), kAnd, B(false), "Boolean false"},
      {B(true), kOr, B(false), "Boolean true"},
      {B(true), kPlus, B(true), "error: This operator does not work on Boolean arguments."},
      {B(true), kDivide, B(true), "error: This operator does not work on Boolean arguments."},
      // Integer and Boolean have no common type.
      {I(1), kEqual, B(true), "error: Type error in expression"},
      {B(false), kEqual, I(0), "error: Type error in expression"},
  });
}

// A number beside a string becomes text first, a Real with six decimals: 2.5 turns into 2.500000,
// so it equals that string and not "2.5". The order is that of unsigned bytes; as a signed char,
// 0x80 would be -128 and sort before 'a'. The comma operator converts too, so the Integer 1 comes
// back as a string.
TEST(BinaryOperators, StringsCompareByBytesAndNumbersBecomeText) {
  checkBinary({
      {S("a"), kLess, S("b"), "Boolean true"},
      {S("b"), kLessEqual, S("a"), "Boolean false"},
      {S("ab"), kLess, S("abc"), "Boolean true"},
      {S("\x80"), kGreater, S("a"), "Boolean true"},
      {S("abc"), kEqual, S("abc"), "Boolean true"},
      {S("abc"), kNotEqual, S("abd"), "Boolean true"},
      {S(""), kEqual, S(""), "Boolean true"},
      // The empty string without bytes equals "" and sorts with it.
      {emptyNull(), kEqual, S(""), "Boolean true"},
      {emptyNull(), kLess, S(""), "Boolean false"},
      {emptyNull(), kLess, S("a"), "Boolean true"},
      {S("1"), kEqual, I(1), "Boolean true"},
      {S("2.5"), kEqual, R(2.5), "Boolean false"},
      {S("2.500000"), kEqual, R(2.5), "Boolean true"},
      {S("10"), kPlus, I(5), "String \"105\""},
      {R(1.5), kPlus, S("x"), "String \"1.500000x\""},
      {S("10"), kMinus, I(5), "error: Operator does not work on strings."},
      {S("a"), kAnd, S("b"), "error: Operator does not work on strings."},
      {S("a"), kComma, I(1), "String \"1\""},
      {S("a"), kEqual, N(), "error: Type error in expression"},
      {S("a"), kEqual, B(true), "error: Type error in expression"},
  });
}

// Nulls can be compared for equality but not ordered. Two Error values or two closures have a type
// in common and fail later, with the type number 0 or 7 in the message; paired with an Integer
// they already fail as a type error.
TEST(BinaryOperators, NullTupleErrorAndClosureOperands) {
  checkBinary({
      {N(), kEqual, N(), "Boolean true"},
      {N(), kNotEqual, N(), "Boolean false"},
      {N(), kLess, N(), "error: Type error"},
      {N(), kPlus, N(), "error: Type error"},
      {N(), kComma, N(), "Null"},
      {I(1), kEqual, N(), "error: Type error in expression"},
      {N(), kEqual, I(1), "error: Type error in expression"},
      {T1, kEqual, T1, "Boolean true"},
      {T1, kEqual, T2, "Boolean false"},
      {T1, kNotEqual, T2, "Boolean true"},
      {T1, kLess, T1, "error: This operator does not work on tuple arguments."},
      {T1, kPlus, T2, "error: This operator does not work on tuple arguments."},
      {T1, kEqual, N(), "error: Type error in expression"},
      {T1, kEqual, I(1), "error: Type error in expression"},
      {T1, kComma, T2, "Tuple"},
      {E(), kEqual, E(), "error: Internal Error eval: invalid type: `0'"},
      {E(), kEqual, I(1), "error: Type error in expression"},
      {C, kEqual, C, "error: Internal Error eval: invalid type: `7'"},
      {C, kEqual, I(1), "error: Type error in expression"},
  });
}

// describe adds flag names after the value, as in the temporary results of PlusOperator, so a
// match without such a suffix shows that the operands' flags were dropped.
TEST(BinaryOperators, ResultCarriesNoFlags) {
  RequestFixture request;
  Value left = stringValue(const_cast<char *>("a"), 1, kTemporary | kReadOnly);
  Value right = stringValue(const_cast<char *>("b"), 1, kTemporary);
  EXPECT_EQ(describe(binaryOperation(request.context(), kPlus, left, right)), "String \"ab\"");
  EXPECT_EQ(describe(binaryOperation(request.context(), kComma, left, right)), "String \"b\"");
  Value flaggedInteger = integerValue(4);
  flaggedInteger.flags = kReadOnly;
  EXPECT_EQ(describe(binaryOperation(request.context(), kComma, left, flaggedInteger)), "String \"4\"");
}

struct PlusCase {
  Operand left, right;
  const char *expected;
};

TEST(PlusOperator, AddsNumbersAndJoinsTexts) {
  std::vector<PlusCase> cases = {
      {S("10"), I(5), "String \"105\" temporary"},
      {S("n="), I(5), "String \"n=5\" temporary"},
      {I(-5), S("x"), "String \"-5x\" temporary"},
      {S("m"), I(INT_MIN), "String \"m-2147483648\" temporary"},
      {R(1.5), S("x"), "String \"1.500000x\" temporary"},
      {S("a"), S("b"), "String \"ab\" temporary"},
      {emptyNull(), emptyNull(), "String \"\" temporary"},
      {I(1), R(2.5), "Real 3.5"},
      {I(2), I(3), "Integer 5"},
      {I(INT_MAX), I(1), "Integer -2147483648"},
      {R(0.5), R(0.25), "Real 0.75"},
      {N(), N(), "error: Invalid operand types for Plus operator."},
      {B(true), B(true), "error: Invalid operand types for Plus operator."},
      {T1, T2, "error: Invalid operand types for Plus operator."},
      {E(), E(), "error: Invalid operand types for Plus operator."},
      {C, C, "error: Invalid operand types for Plus operator."},
      {I(1), B(true), "error: Type error in expression"},
      {N(), I(1), "error: Type error in expression"},
      {S("a"), N(), "error: Type error in expression"},
      {S("a"), T1, "error: Type error in expression"},
  };
  for (const PlusCase &c : cases) {
    std::string got = outcome([&](RequestContext &ctx) {
      Made made(ctx);
      return plusOperation(ctx, made(c.left), made(c.right));
    });
    EXPECT_EQ(got, c.expected) << describe(c.left.value) << " + " << describe(c.right.value);
  }
}

TEST(PlusOperator, LeavesStoredOperandsAlone) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  StringRef stored = dupString(ctx, "ab", 2);
  // No temporary flag is set, so these bytes count as stored data that the join has to copy rather
  // than extend.
  Value left = stringValue(stored.bytes, stored.length);
  Value sum = plusOperation(ctx, left, integerValue(1));
  EXPECT_EQ(describe(sum), "String \"ab1\" temporary");
  EXPECT_NE(sum.bytes, stored.bytes);
  // The comparison reads up to the NUL, so it would also notice a 1 appended in place behind ab.
  EXPECT_STREQ(stored.bytes, "ab");
}

struct UnaryCase {
  Operand operand;
  int op;
  const char *expected;
};

// Negating INT_MIN gives INT_MIN again, since 2147483648 does not fit. Not refuses Integers,
// although kAnd and kOr accept them.
TEST(UnaryOperators, NegationAndNot) {
  constexpr int kNegate = 95, kNot = 33;
  std::vector<UnaryCase> cases = {
      {I(5), kNegate, "Integer -5"},
      {I(INT_MIN), kNegate, "Integer -2147483648"},
      {R(2.5), kNegate, "Real -2.5"},
      {B(true), kNot, "Boolean false"},
      {B(false), kNot, "Boolean true"},
      {I(5), kNot, "error: This unary operator does not work on an Integer argument."},
      {R(2.5), kNot, "error: This unary operator does not work on a Real argument."},
      {B(true), kNegate, "error: This unary operator does not work on a Boolean argument."},
      {S("a"), kNegate, "error: Unary operator does not work on a string argument."},
      {T1, kNot, "error: Unary operator does not work on a tuple argument."},
      {N(), kNegate, "error: Type error in expression"},
      {E(), kNegate, "error: Coerce: Internal Error 1: not a valid type: 0"},
      {C, kNegate, "error: Internal Internal error eval: not a valid type for unary expression: `7'"},
  };
  for (const UnaryCase &c : cases) {
    std::string got = outcome([&](RequestContext &ctx) {
      Made made(ctx);
      return unaryOperation(ctx, static_cast<std::uint8_t>(c.op), made(c.operand));
    });
    EXPECT_EQ(got, c.expected) << c.op << " " << describe(c.operand.value) << " (" << c.operand.made << ")";
  }
}

// A left operand decides && when it is false and || when it is true, so the last two columns are
// opposites for a Boolean. Even the string "true" is not converted and ends the request.
TEST(Conditions, OnlyBooleansHaveATruth) {
  struct Case {
    Operand condition;
    const char *holds, *andThenDecides, *orElseDecides;
  } cases[] = {
      {B(true), "Boolean true", "Boolean false", "Boolean true"},
      {B(false), "Boolean false", "Boolean true", "Boolean false"},
      {I(1), "error: Condition did not return true or false", "error: Condition did not return true or false",
       "error: Condition did not return true or false"},
      {N(), "error: Condition did not return true or false", "error: Condition did not return true or false",
       "error: Condition did not return true or false"},
      {S("true"), "error: Condition did not return true or false", "error: Condition did not return true or false",
       "error: Condition did not return true or false"},
  };
  for (const Case &c : cases) {
    // The conditions are used without Made, so a tuple or closure constant in this table would be
    // tested as Null.
    std::string name = describe(c.condition.value);
    EXPECT_EQ(outcome([&](RequestContext &ctx) { return booleanValue(conditionHolds(ctx, c.condition.value)); }),
              c.holds)
        << name;
    EXPECT_EQ(outcome([&](RequestContext &ctx) { return booleanValue(andThenDecides(ctx, c.condition.value)); }),
              c.andThenDecides)
        << name;
    EXPECT_EQ(outcome([&](RequestContext &ctx) { return booleanValue(orElseDecides(ctx, c.condition.value)); }),
              c.orElseDecides)
        << name;
  }
}

} // namespace
