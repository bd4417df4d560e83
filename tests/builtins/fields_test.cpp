// The built-ins on one field of a tuple (TuAppField, TuInsField,
// TuAssField, TuDelField, TuName, findex, fname), through compiled pages.
// Every page starts with t = [a=1][b=2] and ends by printing t.
#include <gtest/gtest.h>

#include <string>

#include "builtin_pages.h"

namespace {

std::string runOnT(const std::string &body) {
  return runPage("<let t = emptytuple><let t.a = 1><let t.b = 2><let x = 0>" + body +
                 "|<forin k, t>[<? fname(t[k])>=<? t[k]>]</forin>");
}

struct Case {
  const char *body;
  const char *expected;
};

void expectOnT(std::initializer_list<Case> cases) {
  for (const Case &c : cases) EXPECT_EQ(runOnT(c.body), c.expected) << c.body;
}

TEST(FieldBuiltins, InsertAndAppend) {
  expectOnT({
      {"<? TuAppField(t.a, 9, \"n\")>", "|[a=1][n=9][b=2]"},
      {"<? TuInsField(t.a, 9)>", "|[=9][a=1][b=2]"},
      {"<? TuAppField(t.b, 9)>", "|[a=1][b=2][=9]"},
      {"<? TuInsField(t[1], 9, \"z\")>", "|[a=1][z=9][b=2]"},
      {"<? TuAppField(t[\"a\"], 9, null)>", "|[a=1][=9][b=2]"},
      // a name the tuple has already is not given
      {"<? TuAppField(t.a, 9, \"B\")>", "|[a=1][=9][b=2]"},
      {"<? TuAppField(t.a, 9, \"\")>", "|[a=1][=9][b=2]"},
      // two arguments: the second is a field reference too, and may be undeclared
      {"<? TuAppField(t.a, u)>", "|[a=1][=][b=2]"},
      {"<? TuAppField(t.a, u, \"n\")>", "|error: 1/77 Undefined variable : u"},
      {"<? TuAppField(x, 1)>", "|error: 1/61 First Operand must denote a tuple field"},
      {"<? TuInsField(t.c, 1)>", "|error: 1/61 First Operand must denote a tuple field"},
      {"<? TuAppField(u, 1)>", "|error: 1/61 First Operand must denote a tuple field"},
      {"<? TuAppField(t.a, 1, 2)>", "|error: 1/61 Parameter 3 must be of type String."},
      // the other holders of the tuple see the new field
      {"<let s = t><? TuAppField(s.b, 3)><? len(t)>", "3|[a=1][b=2][=3]"},
      // a full tuple doubles
      {"<let r = array(1, 1)><let r[0] = 1><? TuAppField(r[0], 2)><? TuAppField(r[0], 3)><? len(r)>", "3|[a=1][b=2]"},
  });
}

TEST(FieldBuiltins, AssignAndName) {
  expectOnT({
      {"<? TuAssField(t.a, 5)>", "|[=5][b=2]"},
      {"<? TuAssField(t.a, 5, \"c\")>", "|[c=5][b=2]"},
      {"<? TuAssField(t.a, 5, \"b\")>", "|[=5][b=2]"},
      {"<? TuAssField(t.a, 5, \"a\")>", "|[=5][b=2]"},
      {"<? TuAssField(t.a, \"s\" + 1, null)>", "|[=s1][b=2]"},
      {"<? TuAssField(x, 5)>", "|error: 1/61 First Operand must denote a tuple field"},
      {"<? TuName(t.a, \"z\")>", "|[z=1][b=2]"},
      {"<? TuName(t.a, \"b\")>", "|[=1][b=2]"},
      {"<? TuName(t.a, \"A\")>", "|[=1][b=2]"},
      {"<? TuName(t.a, null)>", "|[=1][b=2]"},
      {"<? TuName(t[1], \"c\")>", "|[a=1][c=2]"},
      {"<? TuName(x, \"z\")>", "|error: 1/61 Operand must denote a tuple field"},
      {"<? TuName(t.zz, \"z\")>", "|error: 1/61 Operand must denote a tuple field"},
      {"<? TuName(u, \"z\")>", "|error: 1/61 Operand must denote a tuple field"},
      {"<? TuName(t.a, 1)>", "|error: 1/61 Parameter 2 must be of type String."},
  });
}

TEST(FieldBuiltins, Delete) {
  expectOnT({
      {"<? TuDelField(t.a)>", "|[b=2]"},
      {"<? TuDelField(t.a, 5)>", "|"},
      {"<? TuDelField(t[1], 1)>", "|[a=1]"},
      {"<? TuDelField(t.a, 0)><? TuDelField(t.a, -1)>", "|[a=1][b=2]"},
      // no field: nothing happens; nothing to refer into: an error
      {"<? TuDelField(x)><? TuDelField(t.zz)><? x>", "0|[a=1][b=2]"},
      {"<? TuDelField(u)>", "|error: 1/61 Operand must denote a tuple field"},
      {"<? TuDelField(3)>", "|error: 1/61 Operand must denote a tuple field"},
      {"<? TuDelField(t.a, \"1\")>", "|error: 1/61 Parameter 2 must be of type Integer."},
      // the deleted values are released: a shared tuple keeps its fields
      {"<let n = emptytuple><let n.v = 7><let t.n = n><? TuDelField(t.n)><? n.v>", "7|[a=1][b=2]"},
  });
}

TEST(FieldBuiltins, PositionAndName) {
  expectOnT({
      {"<? findex(t.b)>,<? findex(t[\"b\"])>,<? findex(t[0])>,[<? findex(t.zz)>][<? findex(x)>][<? findex(u)>]",
       "1,1,0,[][][]|[a=1][b=2]"},
      {"<? fname(t[1])>,<? fname(t.a)>,[<? fname(x)>][<? fname(u)>][<? fname(3)>]", "b,a,[][][]|[a=1][b=2]"},
      {"<let t = ArAppend(t, 3)>[<? fname(t[2])>]<? findex(t[2])>", "[]2|[a=1][b=2][=3]"},
      {"<let gl.v = 1><? findex(gl.v)>", "0|[a=1][b=2]"},
  });
}

} // namespace
