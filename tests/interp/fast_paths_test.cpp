// What the interpreter's shortcuts must not change: strings built by appends
// in place, the fast paths and superinstructions of the run loop (errors keep
// their instruction's position), and icode files written by earlier builds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "codegen/icode_file.h"
#include "icode_page.h"

namespace {

struct Case {
  const char *page;
  const char *expected;
};

template <std::size_t N> void expectAll(const Case (&cases)[N]) {
  for (const Case &c : cases) EXPECT_EQ(runThroughIcode(c.page), c.expected) << c.page;
}

// A string extended in place must stay invisible to every other holder of
// its text.
TEST(StringAppends, OtherHoldersKeepTheirText) {
  const Case cases[] = {
      // another variable holding the string, then the original appended to
      {"<let s = \"ab\"><let t = s><let s = s + \"c\"><let s = s + \"d\"><? t>,<? s>,<? t == \"ab\">", "ab,abcd,true"},
      // the copy appended to, then the original
      {"<let s = \"ab\"><let s = s + \"c\"><let t = s><let t = t + \"x\"><let s = s + \"y\"><? s>,<? t>", "abcy,abcx"},
      // a tuple field holding the string while the variable grows
      {"<let s = \"x\"><let s = s + \"y\"><let r = emptytuple><let r.a = s><let s = s + \"z\"><? r.a>,<? s>", "xy,xyz"},
      // a sum that is not stored back leaves the operand alone
      {"<let s = \"a\"><let s = s + \"b\"><let u = s + \"c\"><let s = s + \"d\"><? u>,<? s>", "abc,abd"},
      // the string appended to itself
      {"<let s = \"ab\"><let s = s + s><let s = s + s><? s>", "abababab"},
      // more strings built side by side than the buffers remembered
      {"<let a = \"\"><let b = \"\"><let c = \"\"><let d = \"\"><let e = \"\"><let f = \"\">"
       "<for i = 0, i < 4, i = i + 1><let a = a + i><let b = b + \"b\"><let c = c + \"c\"><let d = d + \"d\">"
       "<let e = e + \"e\"><let f = f + \"f\"></for><? a><? b><? c><? d><? e><? f>",
       "0123bbbbccccddddeeeeffff"},
      // appends in a procedure's slots, and to an argument passed by value
      {"<def f><let s = \"\"><for i = 0, i < 3, i = i + 1><let s = s + i></for><return s></def><? f()><? f()>",
       "012012"},
      {"<def g a><let a = a + \"!\"><return a></def><let x = \"hi\"><let x = x + \"?\"><? g(x)><? g(x)><? x>",
       "hi?!hi?!hi?"},
      // a global variable reached by name
      {"<let gl.s = \"a\"><let gl.s = gl.s + \"b\"><let gl.t = gl.s><let gl.s = gl.s + \"c\"><? gl.t>,<? gl.s>",
       "ab,abc"},
  };
  expectAll(cases);
}

// The case of the issue: each round appends and also stores the string so
// far into a tuple; every field keeps the text of its round.
TEST(StringAppends, LoopStoringEveryStageIntoATuple) {
  EXPECT_EQ(runThroughIcode("<let s = \"\"><let r = emptytuple>"
                            "<for i = 0, i < 6, i = i + 1><let s = s + i><let r[\"k\" + i] = s><let s = s + \"-\"></for>"
                            "<forin k, r><? r[k]><forsep>|</forin>|<? s>"),
            "0|0-1|0-1-2|0-1-2-3|0-1-2-3-4|0-1-2-3-4-5|0-1-2-3-4-5-");
}

TEST(StringAppends, LongStringIsWhole) {
  EXPECT_EQ(runThroughIcode("<let s = \"\"><let i = 0><while i < 100000><let s = s + \"0123456789\"><let i = i + 1>"
                            "</while><? len(s)> <? right(s, 12)>"),
            "1000000 890123456789");
}

// Integer arithmetic, comparisons and stores on the loop's fast paths agree
// with the general operators, wrap-around and the special divisors included.
TEST(FastPaths, IntegerResults) {
  const Case cases[] = {
      {"<let s = 0><let i = 0><while i < 100><let s = s + i % 7><let i = i + 1></while><? s>", "295"},
      {"<let x = 2147483647><let y = x + 1><let z = x * 2><? y>,<? z>", "-2147483648,-2"},
      {"<let x = -2147483647 - 1><let y = x / -1><let z = x % -1><? y>,<? z>", "-2147483648,0"},
      {"<let x = -7><? x / 2>,<? x % 2>,<? x < 2>,<? -7 <= x>,<? x == -7>,<? x != 1>", "-3,-1,true,true,true,true"},
      {"<let x = 1.5><let y = x + 1><let z = x * 2><? y>,<? z>", "2.500000,3.000000"},
      {"<let s = \"n\"><let t = s + 1><? t>", "n1"},
      {"<for i = 0, i < 5, i = i + 1><? i></for>.<for i = 9, i < 3, i = i + 1><? i></for>.", "01234.."},
      {"<let i = 5><let j = i + 2><let k = i * 3><let l = i - 6><let m = j + k><? i>,<? j>,<? k>,<? l>,<? m>",
       "5,7,15,-1,22"},
      {"<let i = 0><while i < 3><let i = i + 1></while><while i != 0><let i = i - 1></while><? i>", "0"},
      // two slots compared for a jump, on the way in and on the way back
      {"<let i = 0><let n = 5><while i < n><let i = i + 1></while><? i>", "5"},
      {"<let n = 3><for i = 0, i < n, i = i + 1><? i></for>.<for i = 4, n <= i, i = i - 1><? i></for>", "012.43"},
      {"<let a = 4><let b = 4><if a == b>eq</if><if a != b>ne</if><if a <= b>le</if><if b < a>lt</if>", "eqle"},
      // `x = y op z` with two slots, comparisons stored as Booleans
      {"<let a = 7><let b = 3><let c = a - b><let d = a * b><let e = a / b><let f = a % b><let g = a < b>"
       "<? c>,<? d>,<? e>,<? f>,<? g>",
       "4,21,2,1,false"},
      // `x = y + (z op constant)` and `x = y - (z op constant)`
      {"<let s = 10><let i = 9><let t = s - i % 4><let u = s + i * 3><let v = s - i - 2><? t>,<? u>,<? v>", "9,37,-1"},
      {"<let s = 2147483647><let i = 1><let s = s + i * 1><? s>", "-2147483648"},
      {"<let x = -2147483647 - 1><let s = 0><let s = s + x / -1><let t = s - x % -1><? s>,<? t>",
       "-2147483648,-2147483648"},
      // a function's result that needs sharing, and one that does not
      {"<def f a b><return a + b></def><def g s><return s></def><let x = 4><let t = \"ab\">"
       "<? f(x, 3)><? g(t)><? f(t, x)><? f(x, t)><? t>",
       "7abab44abab"},
      // `x = y - constant` with the constant as large as a PUSH_INT32 holds
      {"<let i = 5><let j = i - 7><let k = i - 2147483647><let l = k - 7><? j>,<? k>,<? l>",
       "-2,-2147483642,2147483647"},
  };
  expectAll(cases);
}

// Reals, and Integers beside Reals, on the same fast paths: the results of
// the general operators, a NaN's comparisons all false but `!=`, and the
// operations the handlers compute (a Real `%`, division by zero) at their
// own position.
TEST(FastPaths, RealResults) {
  const Case cases[] = {
      {"<let x = 1.5><let y = 2><? x * y>,<? y - x>,<? x / y>,<? y / x>,<? x < y>,<? y <= x>,<? x == 1.5>,"
       "<? x != 1.5>,<? x % 2>,<? 0.5 * x>",
       "3.000000,0.500000,0.750000,1.333333,true,false,true,false,1.500000,0.750000"},
      // `x = y op constant`, `x = y - constant`, `x = y op z`, `x = y + (z op constant)`, `x = a + b`
      {"<let x = 2.5><let i = 3><let a = x * 2><let b = x - 1><let c = x - 2147483647><let d = x / i>"
       "<let e = i - x><let f = x + i % 2><let g = i - x * 2><let h = (x + 1) + (i + 1)><? a>,<? b>,<? c>,<? d>,"
       "<? e>,<? f>,<? g>,<? h>",
       "5.000000,1.500000,-2147483644.500000,0.833333,0.500000,3.500000,-2.000000,7.500000"},
      {"<let s = 0.0><for i = 1, i <= 4, i = i + 1><let s = s + 1.0 / i></for><let r = 2.5>"
       "<while 1 < r><let r = r - 0.75></while><? s>,<? r>",
       "2.083333,1.000000"},
      // a NaN (infinity less infinity) compared alone, in a conditional jump
      // with a constant and with a slot, and on the loop's way back
      {"<let big = 1.0><for i = 0, i < 2000, i = i + 1><let big = big * 2></for><let n = big - big><let one = 1>"
       "<if n < 1>a</if><if 1 <= n>b</if><if n != n>c</if><if n == n>d</if><? n < 1>,<? 1 < n>,<? n <= one>,"
       "<? n != one>,<if n <= one>e</if><if one < n>f</if><if n != one>g</if><while one < n>h<break></while>"
       "<if n &gt 1>i</if><if n &ge one>j</if><? n &gt 1><let k = 0><while k < 3><let k = k + 1>"
       "<if k == 2><let k = n></if></while><? k != k>",
       "cfalse,false,false,true,gfalsetrue"},
      {"<let x = 5.0>\n<let y = x / 0>", "\n|error: in ** DYNAMIC TEXT ** 2/14 division by zero"},
      {"<let x = 5><let z = 0.0>\n<let y = x / z>", "\n|error: in ** DYNAMIC TEXT ** 2/14 division by zero"},
      {"<let x = 5.0>\n<let y = x * 2 % 0>", "\n|error: in ** DYNAMIC TEXT ** 2/18 division by zero"},
  };
  expectAll(cases);
}

// Elements by Integer index and fields by name, read and assigned on the
// fast paths: a stored String is the tuple's own copy, a stored tuple is
// shared, and what the fast paths leave to the handlers (a missing field, a
// String index or aggregate, an index out of bounds) gives the handlers'
// results and errors at their positions.
TEST(FastPaths, ElementsAndFields) {
  const Case cases[] = {
      {"<let a = array(3)><let i = 1><let s = \"ab\"><let a[i] = s><let s = s + \"c\"><let a[0] = s + \"!\">"
       "<let t = a><let t[2] = 5><let u = emptytuple><let a[i] = u><let u.x = 1><? a[0]>,<? a[i].x>,<? a[2]>,<? s>",
       "abc!,1,5,abc"},
      {"<let a = array(2)><let i = 0><let s = \"\"><let s = s + \"x\"><let s = s + \"y\"><let a[i] = s>"
       "<let s = s + \"z\"><let b = a[i]><let b = b + \"!\"><let r = emptytuple><let r.s = s><let s = s + \"?\">"
       "<? a[i]>,<? b>,<? r.s>,<? s>",
       "xy,xy!,xyz,xyz?"},
      {"<let r = emptytuple><let r.x = 1.5><let r.y = \"y\"><let q = r><let q.x = q.x * 2><let r.y = r.y + \"z\">"
       "<let r.z = 3><let k = \"x\"><? r.x>,<? r.y>,<? r.z>,<? r[k]>,<? q.y>",
       "3.000000,yz,3,3.000000,yz"},
      {"<let a = array(2)><let i = \"x\"><let a[i] = 1><? a.x>", "1"},
      {"<let a = \"abc\"><let i = 1><? a[i]>", "b"},
      {"<let a = array(2)><let i = 2>\n<? a[i]>", "\n|error: in ** DYNAMIC TEXT ** 2/6 Index out of bounds"},
      {"<let a = array(2)><let i = -1>\n<let a[i] = 1>", "\n|error: in ** DYNAMIC TEXT ** 2/8 Index out of bounds"},
      {"<let a = array(2)><let i = 1.5>\n<? a[i]>",
       "\n|error: in ** DYNAMIC TEXT ** 2/6 Index must be of type Integer"},
      {"<let a = 5><let i = 0>\n<? a[i]>",
       "\n|error: in ** DYNAMIC TEXT ** 2/6 The expression before the [] must lead to a tuple or a string"},
      {"<let a = \"abc\"><let i = 1>\n<let a[i] = \"x\">",
       "\n|error: in ** DYNAMIC TEXT ** 2/8 Wrong left hand side of assignment."},
      {"<let r = emptytuple>\n<? r.x>", "\n|error: in ** DYNAMIC TEXT ** 2/2 Undefined tuple field : x"},
      {"<let r = 5>\n<? r.x>", "\n|error: in ** DYNAMIC TEXT ** 2/2 The expression before the . must lead to a tuple."},
      {"<let r = 5>\n<let r.x = 1>", "\n|error: in ** DYNAMIC TEXT ** 2/6 Tuple type expected"},
      // an element as an output parameter, and values that are no place
      {"<def p *r><let r = 9></def><let t = array(2)><let i = 1><p t[i]><p t[0]><? t[1]>,<? t[0]>", "9,9"},
      {"<def p *r><let r = 9></def><let t = array(2)><let i = 2>\n<p t[i]>",
       "\n|error: in ** DYNAMIC TEXT ** 2/6 Index out of bounds"},
      {"<def p *r><let r = 9></def><let x = 5>\n<p x + 1>",
       "\n|error: in ** DYNAMIC TEXT ** 2/2 Output Parameter can not be assigned"},
  };
  expectAll(cases);
}

// Operators with a slot for an operand, in an expression and stored: Strings
// and other types go on to the handlers, whose errors keep their positions.
TEST(FastPaths, OperatorsOnSlots) {
  const Case cases[] = {
      {"<let x = 6><let y = 4><let s = \"ab\"><let t = 1.5><? x * y>,<? x - y * 2>,<? 1 + x / y>,<? s + x>,"
       "<? x + s>,<let z = x - y><let w = s + y><? z>,<? w>,<let v = x * 2 - y><let u = t * x + y><? v>,<? u>,"
       "<? x < t>,<? x * 2 - y>",
       "24,-2,2,ab6,6ab,2,ab4,8,13.000000,false,8"},
      // an argument's copy, of a value that needs sharing and of one that does not
      {"<def f a b><return a + b></def><let t = array(2)><let t[0] = \"x\"><let t[1] = 2><let i = 1>"
       "<? f(t[i], t[i])><? f(t[0], t[i])><? t[0]>",
       "4x2x"},
      {"<let x = 5><let z = 0>\n<? 1 + x / z>", "\n|error: in ** DYNAMIC TEXT ** 2/12 Division by zero"},
      {"<let x = 5><let z = 0>\n<? x / z>", "\n|error: in ** DYNAMIC TEXT ** 2/8 Division by zero"},
      {"<let x = 5><let z = \"a\">\n<let y = 2 * x - z>",
       "\n|error: in ** DYNAMIC TEXT ** 2/18 Operator does not work on strings."},
      {"<let x = 5><let z = emptytuple>\n<let y = 2 * x + z>",
       "\n|error: in ** DYNAMIC TEXT ** 2/18 Type error in expression"},
      {"<let x = 5>\n<let y = 2 * x + zz>", "\n|error: in ** DYNAMIC TEXT ** 2/18 Undefined variable : zz"},
  };
  expectAll(cases);
}

// Comparisons deciding a jump with a constant first, with a constant second
// and of two computed values: what the general comparison decides, a NaN
// included, and its errors at their positions.
TEST(FastPaths, ComparisonsDecidingJumps) {
  const Case cases[] = {
      {"<let n = 3><if 0 < n>a</if><if 5 <= n>b</if><let t = array(2)><if len(t) == 2>c</if><if len(t) != 2>d</if>"
       "<let i = 1><let t[i] = 4><if n < t[i]>e</if><if t[i] < n>f</if><let s = \"b\"><if \"a\" < s>g</if>"
       "<if 2.5 < n>h</if><while 0 < n><let n = n - 1>i</while><for j = 0, len(t) + j &lt 5, j = j + 1>j</for>",
       "aceghiiijjj"},
      {"<let big = 1.0><for i = 0, i < 2000, i = i + 1><let big = big * 2></for><let n = big - big>"
       "<let t = array(1)><let t[0] = 1><let z = 0><if 1 &ge n>a</if><if 1 != n>b</if><if t[z] &gt n>c</if>"
       "<if t[z] != n>d</if><if n + 0 &gt 1>e</if><if n + 0 != 1>f</if>",
       "bdf"},
      {"<let t = emptytuple>\n<if 0 < t>x</if>", "\n|error: in ** DYNAMIC TEXT ** 2/9 Type error in expression"},
      {"<let t = emptytuple>\n<if len(t) == t>x</if>",
       "\n|error: in ** DYNAMIC TEXT ** 2/15 Type error in expression"},
      {"<let t = emptytuple><let u = 1>\n<if u + 0 < t>x</if>",
       "\n|error: in ** DYNAMIC TEXT ** 2/13 Type error in expression"},
  };
  expectAll(cases);
}

// Tuples stored on the fast paths count their holders: a tuple replaced in
// a variable, an element or a field keeps its fields while another holder
// is left, and is released with the last one.
TEST(FastPaths, StoredTuplesCountTheirHolders) {
  const Case cases[] = {
      {"<let t = emptytuple><let t.x = 1><let a = t><let a = 0><let a = t><let a = t><let a = 0><? t.x>", "1"},
      {"<let t = emptytuple><let t.x = 2><let u = array(2)><let i = 1><let u[i] = t><let u[i] = t><let u[i] = 0>"
       "<let r = emptytuple><let r.y = t><let r.y = 0><? t.x>,<? u[0]>",
       "2,"},
      // the last holder replaced: its fields go
      {"<let t = emptytuple><let t.x = 3><let keep = t.x><let a = t><let t = 0><let b = a><let a = 0><let b = 0>"
       "<? keep>,<? t>",
       "3,0"},
      // a procedure's local holding the caller's tuple, and a tuple returned
      {"<def f p><let q = p><let q = 0><return p></def><let t = emptytuple><let t.x = 4><let s = f(t)><let s = f(s)>"
       "<? t.x>,<? s.x>",
       "4,4"},
  };
  expectAll(cases);
}

// Method calls the loop makes itself: the method of each object's own class
// at the same call site, its fields through `this`, the most recent call
// through an object, and the errors of the calls the handler makes.
TEST(FastPaths, MethodsCalledByTheLoopItself) {
  const Case cases[] = {
      {"<def A v><inherit><let this.v = v><def get><return this.v></def><def add d><let this.v = this.v + d></def>"
       "</def><let a = A(1)><let b = A(10)><let i = 0><while i < 3><let a.add(i)><let b.add(1)><let i = i + 1>"
       "</while><? a.get()>,<? b.get()>,<? _GetLastIdId()>",
       "4,13,get"},
      {"<def A v><inherit><let this.v = v><def n><return \"a\"></def><def k><return \"k\" + this.v></def></def>"
       "<defclass B><inherit A><def m><return this.n() + \"b\"></def><def n><return \"c\"></def></defclass>"
       "<let b = B(1)><let x = A(2)><let t = array(2)><let t[0] = b><let t[1] = x>"
       "<for i = 0, i < 4, i = i + 1><let o = t[i % 2]><? o.n()><? o.k()></for>,<? b.m()>",
       "ck1ak2ck1ak2,cb"},
      {"<let x = 5>\n<let x.m()>", "\n|error: in ** DYNAMIC TEXT ** 2/6 The method call must be applied to an object"},
      {"<def A><inherit></def><let a = A()>\n<let a.zz()>",
       "\n|error: in ** DYNAMIC TEXT ** 2/6 Object does not have a method named zz"},
      {"<def A><inherit><def m></def></def><let a = A()>\n<let y = a.m()>",
       "\n|error: in ** DYNAMIC TEXT ** 2/10 Function did not return a value"},
  };
  expectAll(cases);
}

// A slot read by a superinstruction that changes its type in the middle of a
// loop: from there on the general operators compute, with the same results.
TEST(FastPaths, SlotChangingTypeInsideALoop) {
  const Case cases[] = {
      {"<let s = 0><let i = 0><while i < 6><let s = s + i % 4><if i == 2><let s = \"x\" + s></if>"
       "<let i = i + 1></while><? s>",
       "x3301"},
      {"<let s = 0><let i = 0><while i < 4><let s = s + i % 3><if i == 1><let s = s + 0.5></if>"
       "<let i = i + 1></while><? s>",
       "3.500000"},
      // the loop's bound becomes a Real
      {"<let n = 3><let i = 0><while i < n><let i = i + 1><if i == 2><let n = 2.5></if></while><? i>", "3"},
      // the counter becomes a String and back
      {"<let i = 0><let s = \"\"><while i < 3><let s = s + i><let i = i + 1></while><let i = s><let i = i + 1>"
       "<? i>",
       "0121"},
  };
  expectAll(cases);
}

// Errors inside a superinstruction are reported by the instruction that
// fails, at its own position: the same column as the same operation outside
// one.
TEST(FastPaths, ErrorsInsideSuperinstructionsKeepTheirPosition) {
  const Case cases[] = {
      // LOAD_SLOT, PUSH_INT8, BINARY as one step, and the same division
      // without a superinstruction
      {"<let x = 5>\n<let y = x / 0>", "\n|error: in ** DYNAMIC TEXT ** 2/14 Division by zero"},
      {"<let x = 5><let z = 0>\n<let y = x / z>", "\n|error: in ** DYNAMIC TEXT ** 2/14 Division by zero"},
      {"<let x = 5>\n<let y = 1 + x % 0>", "\n|error: in ** DYNAMIC TEXT ** 2/18 Division by zero"},
      {"<let t = emptytuple>\n<let y = t < 3>", "\n|error: in ** DYNAMIC TEXT ** 2/14 Type error in expression"},
      // PUSH_INT8, PLUS as one step on a String
      {"<let s = \"a\">\n<let y = s + 1 - 2>", "\n|error: in ** DYNAMIC TEXT ** 2/18 Operator does not work on strings."},
      {"<let x = 1>\n<let y = x>\n<let y = zz + 1>", "\n\n|error: in ** DYNAMIC TEXT ** 3/6 Undefined variable : zz"},
      // LOAD_SLOT, PUSH_INT8, BINARY, JUMP_IF_FALSE as one step, and without
      {"<let n = 3>\n<for i = 0, i - 3, i = i + 1>x</for>",
       "\n|error: in ** DYNAMIC TEXT ** 2/17 Condition did not return true or false"},
      {"<let k = 3>\n<for i = 0, i - k, i = i + 1>x</for>",
       "\n|error: in ** DYNAMIC TEXT ** 2/17 Condition did not return true or false"},
      {"<let n = 0>\n<if n>x</if>", "\n|error: in ** DYNAMIC TEXT ** 2/2 Condition did not return true or false"},
      // A loop's test reached by its way back (JUMP and the test as one
      // step) fails where it fails on the way in
      {"<let i = 0>\n<while i < 2><let i = emptytuple></while>",
       "\n|error: in ** DYNAMIC TEXT ** 2/12 Type error in expression"},
      {"<let i = emptytuple>\n<while i < 2><let i = 0></while>",
       "\n|error: in ** DYNAMIC TEXT ** 2/12 Type error in expression"},
      // two slots compared, the second of no common type, on the way in and
      // on the way back
      {"<let i = 0><let n = emptytuple>\n<while i < n><let i = i + 1></while>",
       "\n|error: in ** DYNAMIC TEXT ** 2/12 Type error in expression"},
      {"<let i = 0><let n = 2>\n<while i < n><let n = true></while>",
       "\n|error: in ** DYNAMIC TEXT ** 2/12 Type error in expression"},
      {"<let i = 0><let n = 2>\n<for i = 0, i - n, i = i + 1>x</for>",
       "\n|error: in ** DYNAMIC TEXT ** 2/17 Condition did not return true or false"},
      // `x = y + (z op constant)`: the inner operation fails, then the outer
      {"<let s = 1><let i = 5>\n<let s = s + i % 0>", "\n|error: in ** DYNAMIC TEXT ** 2/18 Division by zero"},
      {"<let s = \"a\"><let i = 5>\n<let s = s - i % 2>",
       "\n|error: in ** DYNAMIC TEXT ** 2/18 Operator does not work on strings."},
      {"<let i = 5>\n<let s = s + i % 2>", "\n|error: in ** DYNAMIC TEXT ** 2/6 Undefined variable : s"},
      // `x = y - constant` on a tuple
      {"<let t = emptytuple>\n<let u = t - 1>",
       "\n|error: in ** DYNAMIC TEXT ** 2/14 Type error in expression"},
  };
  expectAll(cases);
}

// Calls by name of a plain procedure run inside the caller's loop: what the
// callee returns, prints and passes up must be what a nested run gives.
TEST(FastPaths, CallsMadeByTheLoopItself) {
  const Case cases[] = {
      // recursion in expressions and in tags
      {"<def fact n><if n < 2><return 1></if><return n * fact(n - 1)></def><? fact(10)>", "3628800"},
      {"<def down n><? n><if 0 < n><let m = n - 1><down m></if></def><down 3>", "3210"},
      {"<def r n><if 0 < n><return r(n - 1) + 1></if><return 0></def><? r(300)>", "300"},
      // calls as arguments, strings that need sharing, arguments by value
      {"<def w s><return s + \"!\"></def><def twice s><return w(w(s))></def><let t = \"a\"><? twice(t)><? t>",
       "a!!a"},
      {"<def inc a><let a = a + 1><return a></def><let x = 1><? inc(x)>,<? x>", "2,1"},
      // a procedure called inside a method sees the method's object
      {"<def show><? this.v></def><def A v><inherit><let this.v = v><show></def><A 5>", "5"},
      // calls from a nested run (a forin body) and from computed text
      {"<let t = emptytuple><let t.a = 1><let t.b = 2><def d x><return x * 2></def><forin k, t><? d(t[k])></forin>",
       "24"},
      {"<def d x><return x * 3></def><? \"<? d(2)>\" korvex>", "6"},
      // a body closure run by a callee, also one whose <return> ends the callee
      // and the environment that took the body
      {"<def run1 c><defbody c></def><defenv wrap><let c = defbody><run1 c><run1 c></defenv><wrap>x</wrap>", "xx"},
      {"<def run1 c><defbody c>no</def><defenv wrap><let c = defbody><run1 c>no</defenv>"
       "<def f><wrap><return 7></wrap><return 0></def><? f()>",
       "0"},
      // a callee that is a class takes the general way
      {"<def C v><inherit><let this.v = v></def><? C(3).v>", "3"},
  };
  expectAll(cases);
}

// Errors inside a callee the loop runs itself are reported at the callee's
// position; those of the call itself at the call.
TEST(FastPaths, ErrorsOfCallsMadeByTheLoopItself) {
  const Case cases[] = {
      {"<def f a>\n<return a / 0></def>\n<? f(1)>", "\n\n|error: in ** DYNAMIC TEXT ** 2/13 Division by zero"},
      {"<def g a>\n<let b = a + zz></def><def f a><g a></def>\n<f 1>",
       "\n\n|error: in ** DYNAMIC TEXT ** 2/14 Undefined variable : zz"},
      {"<def f a>x</def>\n<? f(1)>", "\nx|error: in ** DYNAMIC TEXT ** 2/4 Function did not return a value"},
      {"<def f a><return a></def>\n<? f(zz)>",
       "\n|error: in ** DYNAMIC TEXT ** 2/4 Undefined variable or tuple field passed as parameter"},
      {"<def f a><return a></def>\n<? f(1, 2)>",
       "\n|error: in ** DYNAMIC TEXT ** 2/4 Too many positional parameters passed"},
      {"<def f a b><return a></def>\n<? f(1)>", "\n|error: in ** DYNAMIC TEXT ** 2/4 Missing Parameter : b"},
  };
  expectAll(cases);
}

// A call site keeps the procedure it found only while the definitions stay
// as they were: computed text that defines the name again changes what the
// next call of the same site runs, also into one the loop cannot call itself.
TEST(FastPaths, ProcedureDefinedAgainBetweenCalls) {
  const Case cases[] = {
      {"<def f>a</def><for i = 0, i < 3, i = i + 1><f><? \"<def f>b</def>\" korvex></for>", "abb"},
      {"<def f x><return x></def><for i = 0, i < 3, i = i + 1><? f(i)>.<? \"<def f x><return x * 10></def>\" korvex>"
       "</for>",
       "0.10.20."},
      {"<def f>a</def><for i = 0, i < 2, i = i + 1><f><? \"<def f><inherit>c</def>\" korvex></for>", "ac"},
      {"<def f>a</def><for i = 0, i < 2, i = i + 1><f><? \"<def f x>[<? x>]</def>\" korvex></for>",
       "a|error: in ** DYNAMIC TEXT ** 1/45 Missing Parameter : x"},
  };
  expectAll(cases);
}

// An icode file written by an earlier build of the server: a procedure,
// a loop with appends and stores into a tuple.
TEST(FastPaths, IcodeWrittenBeforeStillRuns) {
  RequestFixture runner;
  CodeUnit *unit = loadIcode(runner.context(), KORVEX_INTERP_DATA "/written_before.kvc");
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(runAsPage(runner, *unit), "012345601234|0123|12|12\n");
}

} // namespace
