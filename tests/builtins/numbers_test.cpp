// sqrt and the bit operations on Integers, through compiled pages.
#include <gtest/gtest.h>

#include "builtin_pages.h"

namespace {

TEST(NumberBuiltins, Sqrt) {
  const PageCase cases[] = {
      {"<? sqrt(16)>,<? sqrt(2.25)>,<? sqrt(0)>,<? sqrt(2) \"%.9f\">", "4.000000,1.500000,0.000000,1.414213562"},
      {"<? isreal(sqrt(4))>", "true"},
      {"<? sqrt(-1)>", "|error: 1/4 Argument of sqrt must not be negative"},
      {"<? sqrt(-0.5)>", "|error: 1/4 Argument of sqrt must not be negative"},
      {"<? sqrt(\"4\")>", "|error: 1/4 Parameter 1 must be of type Real."},
      {"<? sqrt(null)>", "|error: 1/4 Parameter 1 must be of type Real."},
  };
  expectPages(cases);
}

TEST(NumberBuiltins, BitOperations) {
  const PageCase cases[] = {
      {"<? bit_and(12, 10)>,<? bit_or(12, 10)>,<? bit_xor(12, 10)>", "8,14,6"},
      // All 32 bits, the sign bit included.
      {"<? bit_and(-1, 255)>,<? bit_or(-2147483647 - 1, 1)>,<? bit_xor(-1, 0)>", "255,-2147483647,-1"},
      {"<? bit_shl(1, 0)>,<? bit_shl(1, 7)>,<? bit_shl(3, 30)>,<? bit_shl(1, 31)>", "1,128,-1073741824,-2147483648"},
      {"<? bit_shr(256, 8)>,<? bit_shr(255, 1)>,<? bit_shr(-8, 1)>,<? bit_shr(-1, 31)>", "1,127,-4,-1"},
      {"<? bit_shl(1, 32)>", "|error: 1/4 Shift count must be in the range 0..31"},
      {"<? bit_shr(1, -1)>", "|error: 1/4 Shift count must be in the range 0..31"},
      {"<? bit_and(1.5, 1)>", "|error: 1/4 Parameter 1 must be of type Integer."},
      {"<? bit_or(1, \"1\")>", "|error: 1/4 Parameter 2 must be of type Integer."},
      {"<? bit_xor(1)>", "compile: 1:4 Too few parameters for function: bit_xor"},
  };
  expectPages(cases);
}

} // namespace
