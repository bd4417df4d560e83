// Numbers: sqrt, and the bit operations on the 32 bits of an Integer
// (bit_and, bit_or, bit_xor, bit_shl, bit_shr), which the operators of the
// language do not offer.
#include <cmath>
#include <cstdint>

#include "builtins/arguments.h"
#include "builtins/families.h"

namespace {

constexpr char kSqrtNegative[] = "Argument of sqrt must not be negative";
constexpr char kShiftRange[] = "Shift count must be in the range 0..31";

// sqrt(x): the square root of an Integer or a Real, as a Real.
void builtinSqrt(RequestContext &ctx, int, StackSlot *args) {
  const Value &x = args[0].value;
  double d = 0;
  if (x.type == ValueType::Integer) d = x.integer;
  else d = argument(ctx, args, 0, ValueType::Real).real;
  if (d < 0) builtinError(ctx, kSqrtNegative);
  setResult(args, realValue(std::sqrt(d)));
}

std::uint32_t bitsOf(RequestContext &ctx, StackSlot *args, int index) {
  return static_cast<std::uint32_t>(argument(ctx, args, index, ValueType::Integer).integer);
}

template <std::uint32_t (*op)(std::uint32_t, std::uint32_t)>
void builtinBits(RequestContext &ctx, int, StackSlot *args) {
  std::uint32_t a = bitsOf(ctx, args, 0), b = bitsOf(ctx, args, 1);
  setResult(args, integerValue(static_cast<std::int32_t>(op(a, b))));
}

std::uint32_t bitAnd(std::uint32_t a, std::uint32_t b) { return a & b; }
std::uint32_t bitOr(std::uint32_t a, std::uint32_t b) { return a | b; }
std::uint32_t bitXor(std::uint32_t a, std::uint32_t b) { return a ^ b; }

int shiftCount(RequestContext &ctx, StackSlot *args) {
  std::int32_t n = argument(ctx, args, 1, ValueType::Integer).integer;
  if (n < 0 || n > 31) builtinError(ctx, kShiftRange);
  return n;
}

// bit_shl(x, n): the bits of x moved n places up; those above bit 31 are lost.
void builtinShiftLeft(RequestContext &ctx, int, StackSlot *args) {
  std::uint32_t bits = bitsOf(ctx, args, 0);
  setResult(args, integerValue(static_cast<std::int32_t>(bits << shiftCount(ctx, args))));
}

// bit_shr(x, n): the bits of x moved n places down, the sign bit copied into
// those that come free (x divided by 2 to the n, rounded down).
void builtinShiftRight(RequestContext &ctx, int, StackSlot *args) {
  std::int32_t x = argument(ctx, args, 0, ValueType::Integer).integer;
  setResult(args, integerValue(x >> shiftCount(ctx, args)));
}

} // namespace

extern const BuiltinEntry kNumberBuiltins[] = {
    {"sqrt", builtinSqrt, 1, 1, ""},
    {"bit_and", builtinBits<bitAnd>, 2, 2, ""},
    {"bit_or", builtinBits<bitOr>, 2, 2, ""},
    {"bit_xor", builtinBits<bitXor>, 2, 2, ""},
    {"bit_shl", builtinShiftLeft, 2, 2, ""},
    {"bit_shr", builtinShiftRight, 2, 2, ""},
    {"", nullptr, 0, 0, nullptr},
};
