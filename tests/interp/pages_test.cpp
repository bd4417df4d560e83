// Pages compiled and run: what the client receives, or the compile
// messages, or the error that ended the run.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "icode_page.h"

namespace {

// Fixes the running request as configured. Page output sent before a fatal error stays in the
// result, with "|error: " and the message behind it; a page that does not compile gives "compile:
// " and its messages instead.
std::string runPageText(std::string_view page) { return runThroughIcode(page); }

struct Case {
  const char *page;
  const char *expected;
};

void expectAll(const Case *begin, const Case *end) {
  for (const Case *c = begin; c != end; ++c) EXPECT_EQ(runPageText(c->page), c->expected) << c->page;
}
template <std::size_t N> void expectAll(const Case (&cases)[N]) { expectAll(cases, cases + N); }

// With n = 5 the first test fails and 5 < 10 holds, so medium is chosen. An Integer is no
// condition: the error stands at column 13, the i of the if tag behind the 11 characters of the
// let tag.
TEST(Pages, Conditions) {
  const Case cases[] = {
      {"<let n = 5><if n < 3>small<elsif n < 10>medium<else>large</if>.", "medium."},
      {"<let n = 50><if n < 3>small<elsif n < 10>medium<else>large</if>.", "large."},
      {"<if 1 == 1>yes</if><if 1 == 2>no</if>.", "yes."},
      // Inside a tag, > ends the tag: comparisons are written with <.
      {"<let n = 1><if n>x</if>", "|error: in ** DYNAMIC TEXT ** 1/13 Condition did not return true or false"},
  };
  expectAll(cases);
}

// The separator is written between rounds, before the next body runs. In the loop that breaks at i
// = 4 it has therefore already followed the 3, which leaves a comma at the end.
TEST(Pages, Loops) {
  const Case cases[] = {
      {"<let i = 1><while i <= 3><? i> <let i = i + 1></while>.", "1 2 3 ."},
      {"<let i = 1><while i <= 9><if 2 < i><break></if><? i><let i = i + 1></while>.", "12."},
      {"<for i = 0, i < 3, i = i + 1>[<? i>]</for>", "[0][1][2]"},
      {"<for i = 0, i < 3, i = i + 1><? i><forsep>, </for>.", "0, 1, 2."},
      {"<for i = 0, i < 0, i = i + 1><? i><forsep>, </for>.", "."},
      {"<for i = 0, i < 1, i = i + 1><? i><forsep>, </for>.", "0."},
      {"<for i = 1, i <= 100, i = i + 1><if 3 < i><break></if><? i><forsep>,</for>.", "1,2,3,."},
      // A <break> outside any loop ends the page body.
      {"a<break>b", "a"},
  };
  expectAll(cases);
}

// The loop variable gets positions, not elements, so t[i] fetches the field. The error for a
// variable in use points at column 19, the loop variable's own.
TEST(Pages, ForinOverTuplesAndStrings) {
  const Case cases[] = {
      {"<let t = emptytuple><let t.a = 1><let t.b = \"x\"><let t.c = 3.5>"
       "<forin i, t><? i>=<? t[i]><forsep>; </forin>.",
       "0=1; 1=x; 2=3.500000."},
      {"<let t = emptytuple><forin i, t><? i><forsep>,</forin>.", "."},
      {"<let s = \"abc\"><forin i, s><? s[i]><forsep>-</forin>.", "a-b-c."},
      {"<forin i, \"\"><? i><forsep>-</forin>.", "."},
      {"<let t = emptytuple><let t.a = 1><let t.b = 2><let t.c = 3>"
       "<forin i, t><if i == 1><break></if><? i></forin>.",
       "0."},
      {"<let i = 7><forin i, \"ab\"><? i></forin>",
       "|error: in ** DYNAMIC TEXT ** 1/19 Forin variable already used as local variable"},
      {"<forin i, 3><? i></forin>", "|error: in ** DYNAMIC TEXT ** 1/8 forin aggregate must denote a tuple or string"},
  };
  expectAll(cases);
}

// The undefined name nothing raises no error because the left operand decides. In (a = 1, a + 1)
// the comma yields 2 while a stays 1. Text collected by assign is escaped once, when s is printed.
TEST(Pages, AssignmentScopesAndShortCircuit) {
  const Case cases[] = {
      {"<let x = 3><let y = x * 2><? x>,<? y>", "3,6"},
      {"<let a = emptytuple><let b = a><let b.x = 1><? a.x>", "1"},
      {"<let gl.x = 1><let page.y = 2><? gl.x + page.y>", "3"},
      {"<let ff.q = \"v\"><? ff.q>", "v"},
      {"<? false && nothing>,<? true || nothing>", "false,true"},
      {"<? true && 5>", "5"},
      {"<let x = (a = 1, a + 1)><? x>,<? a>", "2,1"},
      {"<assign s>a<? 1 + 1><? \"<b>\"></assign>[<? s>]", "[a2&lt;b&gt;]"},
      {"<p><? y></p>", "<p>|error: in ** DYNAMIC TEXT ** 1/5 Undefined variable : y"},
      {"<? SrvOs>", "LINUX"},
  };
  expectAll(cases);
}

// Errors in an operator point at its right operand: in the first division by zero that is column
// 8. A missing field read as t["none"] prints nothing, while t.none ends the run.
TEST(Pages, OperatorsAndElements) {
  const Case cases[] = {
      {"<? 7 / 2>,<? 0 - 7 / 2>,<? (0 - 7) % 3>,<? 7.5 % 2>,<? (0 - 7.5) % 2>", "3,-3,-1,1.500000,-1.500000"},
      {"<? 7 / 0>", "|error: in ** DYNAMIC TEXT ** 1/8 Division by zero"},
      {"<? 7 % 0>", "|error: in ** DYNAMIC TEXT ** 1/8 Division by zero"},
      {"<? 7.5 % 0.0>", "|error: in ** DYNAMIC TEXT ** 1/10 division by zero"},
      {"<? \"10\" + 5>,<? 1.5 + \"x\">,<? \"n=\" + 5>", "105,1.500000x,n=5"},
      {"<? \"a\" < \"b\">,<? \"\" == \"\">,<? 2147483647 + 1>", "true,true,-2147483648"},
      {"<let t = emptytuple><let u = emptytuple><? t == u>,<? t == t>", "false,true"},
      {"<let t = emptytuple><let t.name = 1>[<? t[\"name\"]>][<? t[\"none\"]>][<? t[0]>]", "[1][][1]"},
      {"<let t = emptytuple><? t.none>", "|error: in ** DYNAMIC TEXT ** 1/22 Undefined tuple field : none"},
      {"<let t = emptytuple><? t[0]>", "|error: in ** DYNAMIC TEXT ** 1/26 Index out of bounds"},
      {"<? \"abc\"[1]>", "b"},
      {"<? \"abc\"[3]>", "|error: in ** DYNAMIC TEXT ** 1/10 Index out of bounds"},
      {"<? 1 + true>", "|error: in ** DYNAMIC TEXT ** 1/8 Type error in expression"},
  };
  expectAll(cases);
}

TEST(Pages, DeepExpressionsOverflowTheStack) {
  auto nested = [](int depth) {
    std::string e;
    // Each level leaves a 1 waiting on the evaluation stack until the innermost value is known.
    // Depth 100 adds 101 ones; depth 1000 needs 1001 places and overflows.
    for (int k = 0; k < depth; ++k) e += "1 + (";
    e += "1";
    e += std::string(depth, ')');
    return "<? " + e + ">";
  };
  EXPECT_EQ(runPageText(nested(100)), "101");
  // The ten characters show that nothing was sent before the error, without pinning its position.
  EXPECT_EQ(runPageText(nested(1000)).substr(0, 10), "|error: in");
  EXPECT_NE(runPageText(nested(1000)).find("Expression too complex (stack overflow)"), std::string::npos);
}

} // namespace
