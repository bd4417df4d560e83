// integer, real, the type tests, isnull/isdecl/isempty/htmlbool/default on
// field references, random and copying, through compiled pages.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "builtin_pages.h"
#include "interp/frame.h"

namespace {

// Text must be a number to its end, or the result is null, which prints as nothing. A third
// argument relaxes this: it receives the index where reading stopped, and the number before it
// counts. So "12x" alone gives null, but with e it gives 12 and sets e to 2. If there is no digit
// at all, the result is null and e is 0.
TEST(ConversionBuiltins, Integer) {
  // Out of range, the two sources differ: text is clamped to the 32-bit limits, so "99999999999"
  // gives 2147483647, while a Real such as 3e10 gives null. Reals within range are cut towards
  // zero, -3.9 to -3. Base 0 takes the base from the prefix, making "017" 15; bases 1 and 37 give
  // null.
  const PageCase cases[] = {
      {"[<? integer(\"12x\")>]<? integer(\"12\")>,<? integer(\" -12\")>,<? integer(\"+7\")>", "[]12,-12,7"},
      {"<let e = 0><? integer(\"12x\", 10, e)>,<? e>", "12,2"},
      {"<let e = 9><? isnull(integer(\"x\", 10, e))>,<? e>", "true,0"},
      {"<let e = 0><? integer(\" 7 \", 10, e)>,<? e>", "7,2"},
      {"<? integer(\"ff\", 16)>,<? integer(\"0x1f\", 0)>,<? integer(\"017\", 0)>,<? integer(\"z\", 36)>", "255,31,15,35"},
      {"[<? integer(\"12\", 1)>][<? integer(\"12\", 37)>][<? integer(\"\")>][<? integer(\" \")>]", "[][][][]"},
      {"<? integer(\"99999999999\")>,<? integer(\"-99999999999\")>", "2147483647,-2147483648"},
      {"<? integer(3.9)>,<? integer(-3.9)>,<? integer(true)>,<? integer(false)>,<? integer(5)>", "3,-3,1,0,5"},
      {"[<? integer(real(\"3e10\"))>][<? integer(null)>][<? integer(real(\"nan\"))>]", "[][][]"},
      {"<? integer(real(\"2147483647\"))>,<? integer(real(\"-2147483648\"))>", "2147483647,-2147483648"},
      {"<? integer(1, 10)>", "|error: 1/4 2nd argument only allowed, when 1st argument is a String"},
      {"<? integer(null, 10)>", "|error: 1/4 2nd argument only allowed, when 1st argument is a String"},
      {"<? integer(\"1\", \"10\")>", "|error: 1/4 Base Argument must be of type integer"},
      {"<? integer(emptytuple)>", "|error: 1/4 Type error in integer function"},
      // the third argument must be a place
      {"<? integer(\"1\", 10, 3)>",
       "compile: fatal 1/21 lvalue expected, i.e. as variable or tuple field where a value can be assigned to"},
  };
  // Each page runs in a fixture of its own, so a variable set by one case is undeclared in the
  // next.
  expectPages(cases);
}

TEST(ConversionBuiltins, Real) {
  // The end index is the second argument here: "1.5x" gives 1.5 and sets e to 3. In real(1, e) the
  // variable e is undeclared, but the complaint is about the first argument, since a place need
  // not exist beforehand.
  const PageCase cases[] = {
      {"<? real(\"1.5\")>,<? real(2)>,<? real(true)>,<? real(false)>,<? real(2.25)>",
       "1.500000,2.000000,1.000000,0.000000,2.250000"},
      {"[<? real(\"1.5x\")>][<? real(\"x\")>][<? real(null)>]", "[][][]"},
      {"<let e = 0><? real(\"1.5x\", e)>,<? e>", "1.500000,3"},
      {"<let e = 0><? isnull(real(\"\", e))>,<? e>", "true,0"},
      {"<? real(1, e)>", "|error: 1/4 2nd argument only allowed, when 1st argument is a String"},
      {"<? real(emptytuple)>", "|error: 1/4 Type error in real function"},
  };
  expectPages(cases);
}

// gl.ro holds a read-only value: the `end` place of integer() and real()
// must not be assigned through it.
TEST(ConversionBuiltins, EndPlacesMustBeWritable) {
  auto run = [](const char *page) {
    ParseFixture fixture;
    Value &gl = fixture.context().interp->globalScope;
    // The field is put into the global tuple before the page is compiled, and the page then runs
    // in the same fixture, so it finds it as gl.ro.
    Field *ro = findOrAddField(fixture.context(), gl.tuple, internIdent(fixture.context(), "ro"));
    ro->value = integerValue(5);
    // The mark belongs to the value and not to the field, so it is set once the value is in place.
    ro->value.flags = kReadOnly;
    return runPageIn(fixture, page);
  };
  EXPECT_EQ(run("<? integer(\"1\", 10, gl.ro)>"), "|error: 1/4 Can't assign to 3nd argument");
  EXPECT_EQ(run("<? real(\"1\", gl.ro)>"), "|error: 1/4 Can't assign to 2nd argument");
  // gl.rw does not exist before the call. The place is created by it and receives 1, the index
  // behind the single digit.
  EXPECT_EQ(run("<? integer(\"1\", 10, gl.rw)>,<? gl.rw>"), "1,1");
}

// isnull, isdecl, isempty and htmlbool accept an undeclared variable; isstring does not. isdecl
// separates a variable holding null, which is declared, from one that was not set.
TEST(ConversionBuiltins, TypeTests) {
  // isempty and htmlbool are not opposites. The number 0 is not empty but is false for htmlbool,
  // and the Real 0.0 is true there. A string of blanks is empty and false, while "\t" is neither.
  // For an index into "ab", 1 is declared and 2 is past the end.
  const PageCase cases[] = {
      {"<? isbool(true)>,<? isinteger(1)>,<? isreal(1.5)>,<? isstring(\"\")>,<? istuple(emptytuple)>",
       "true,true,true,true,true"},
      {"<? isbool(1)>,<? isinteger(1.5)>,<? isreal(1)>,<? isstring(null)>,<? istuple(\"t\")>",
       "false,false,false,false,false"},
      {"<? isnull(u)>,<? isnull(null)>,<? isnull(0)>,<? isnull(\"\")>", "true,true,false,false"},
      {"<? isdecl(u)>,<let x = null><? isdecl(x)>,<? isdecl(7)>", "false,true,true"},
      {"<let t = emptytuple><let t.a = 1><? isdecl(t.a)>,<? isdecl(t.b)>,<? isdecl(t[\"b\"])>,<? isdecl(t[5])>",
       "true,false,false,false"},
      {"<? isdecl(\"ab\"[1])>,<? isdecl(\"ab\"[2])>", "true,false"},
      {"<? isempty(\"   \")>,<? isempty(\"\\t\")>,<? isempty(0)>,<? isempty(u)>,<? isempty(emptytuple)>",
       "true,false,false,true,true"},
      {"<? isempty(\"\")>,<? isempty(\" a\")>,<? isempty(null)>,<? isempty(false)>,<? isempty(ArAppend(array(0), 1))>",
       "true,false,true,false,false"},
      {"<? htmlbool(0.0)>,<? htmlbool(0)>,<? htmlbool(2)>,<? htmlbool(\"  \")>,<? htmlbool(\" x\")>",
       "true,false,true,false,true"},
      {"<? htmlbool(u)>,<? htmlbool(null)>,<? htmlbool(emptytuple)>,<? htmlbool(false)>,<? htmlbool(\"\\t\")>",
       "false,false,false,false,true"},
      // an undeclared variable is an error where the argument is a plain value
      {"<? isstring(u)>", "|error: 1/2 Undefined variable : u"},
  };
  expectPages(cases);
}

// The first argument from the left that is neither undeclared nor null is the result; if there is
// none, it is null and prints as nothing.
TEST(ConversionBuiltins, Default) {
  const PageCase cases[] = {
      {"<? default(u, 0)>,[<? default(u)>],<? default(u1, u2, 3)>,<? default(null, \"a\")>", "0,[],3,a"},
      {"[<? default(u, null)>]<let t = emptytuple><let t.x = 4><? default(t.y, t.x)>", "[]4"},
      // the value found is handed on; a stored string is not changed by it
      {"<let s = \"v\"><let d = default(s, 1)><let d = d + \"w\"><? s>,<? d>", "v,vw"},
  };
  expectPages(cases);
}

TEST(ConversionBuiltins, RandomNumbers) {
  // The numbers themselves are not fixed, only that the same seed repeats the sequence. The loop
  // checks that r is not negative and that its low 16 bits stay at or below 32767: 65541 would
  // pass, since 65541 % 65536 is 5, but 40000 would not.
  const PageCase cases[] = {
      {"<? srandom(7)><let a = random()><let b = random()><? srandom(7)><? a == random()>,<? b == random()>",
       "true,true"},
      {"<let ok = true><for i = 0, i < 200, i = i + 1><let r = random()>"
       "<if r < 0 || 32767 < r % 65536><let ok = false></if>"
       "</for><? ok>",
       "true"},
      {"[<? srandom(1)>]", "[]"},
      {"<? srandom(\"1\")>", "|error: 1/4 Parameter 1 must be of type Integer."},
  };
  expectPages(cases);
}

TEST(ConversionBuiltins, RandomTokens) {
  // Bytes of the system's random source, two hexadecimal digits each; srandom
  // has no say in them.
  std::regex hex("[0-9a-f]*");
  for (int bytes : {1, 16, 1024}) {
    std::string token = runPage("<? random_token(" + std::to_string(bytes) + ")>");
    EXPECT_EQ(token.size(), 2u * bytes) << token;
    EXPECT_TRUE(std::regex_match(token, hex)) << token;
  }
  EXPECT_EQ(runPage("<? random_token(16) == random_token(16)>"), "false");
  std::string seeded = "<? srandom(7)><? random_token(8)>";
  EXPECT_NE(runPage(seeded), runPage(seeded));
  const PageCase cases[] = {
      {"<? random_token(0)>", "|error: 1/4 Argument of random_token must be between 1 and 1024"},
      {"<? random_token(-1)>", "|error: 1/4 Argument of random_token must be between 1 and 1024"},
      {"<? random_token(1025)>", "|error: 1/4 Argument of random_token must be between 1 and 1024"},
      {"<? random_token(\"8\")>", "|error: 1/4 Parameter 1 must be of type Integer."},
      {"<? random_token()>", "compile: 1:4 Too few parameters for function: random_token"},
  };
  expectPages(cases);
}

TEST(ConversionBuiltins, CopyAndClone) {
  // Plain assignment shares the tuple, so a change through b is seen in a. copy gives b a tuple of
  // its own, and clone does so for nested tuples too, which is why a.n.y stays 1. Values that are
  // not tuples come back unchanged.
  const PageCase cases[] = {
      {"<let a = emptytuple><let a.x = 1><let b = copy(a)><let b.x = 2><? a.x>,<? b.x>", "1,2"},
      {"<let a = emptytuple><let a.n = emptytuple><let a.n.y = 1><let b = clone(a)><let b.n.y = 2><? a.n.y>", "1"},
      {"<let a = emptytuple><let b = a><let b.x = 1><? a.x>", "1"},
      {"<? copy(\"s\")>,<? clone(3)>,[<? copy(null)>]", "s,3,[]"},
  };
  expectPages(cases);
}

} // namespace
