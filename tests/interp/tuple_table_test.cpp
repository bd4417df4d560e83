// The tuple table: inline, table and link forms, shared and cyclic tuples,
// suppressed tuples, long strings and comment openers.
#include <gtest/gtest.h>

#include <string>

#include "builtins/builtin_pages.h"
#include "core/errors.h"
#include "core/value.h"
#include "interp/tuple_table.h"
#include "support/tuple_builders.h"

namespace {

struct TupleTable : ::testing::Test, TupleFixture {
  RequestContext &ctx = context();

  std::string print(Tuple *t, const char *name = nullptr) {
    return collect([&] { printTupleTable(ctx, t, name ? internIdent(ctx, name) : kNoIdent); });
  }
};

constexpr char kOpen1[] = "<table border=1><tr><td>\n<table cellspaceing=0 cellpadding=0>\n";
constexpr char kClose1[] = "</table>\n</td></tr></table>\n";
std::string row(const std::string &name, const std::string &value) {
  return "<tr><td>" + name + "</td><td>=</td><td>" + value + "</td></tr>\n";
}

TEST_F(TupleTable, SmallTuplesPrintInline) {
  Tuple *t = tuple();
  add(t, "a", integerValue(1));
  add(t, "b", text("x<y"));
  add(t, nullptr, realValue(1.5));
  add(t, "n", nullValue());
  add(t, "t", booleanValue(true));
  EXPECT_EQ(print(t), "(a=1, b=\"x&lt;y\", [2]=1.500000, n=null, t=true)");
  EXPECT_EQ(print(tuple()), "()");
}

TEST_F(TupleTable, ATupleInsideItselfIsShownOnceThenByItsPath) {
  Tuple *t = tuple();
  add(t, "a", integerValue(1));
  addTuple(t, "self", t);
  std::uint32_t count = t->refCount;
  EXPECT_EQ(print(t), kOpen1 + row("a", "1") + row("self", "this") + kClose1);
  EXPECT_EQ(print(t, "gl"), kOpen1 + row("a", "1") + row("self", "gl") + kClose1);
  EXPECT_EQ(t->refCount, count); // nothing is left marked
  EXPECT_EQ(t->count, 2);
}

TEST_F(TupleTable, SharedTuplesShowThePathOfTheirFirstPlace) {
  Tuple *shared = tuple();
  add(shared, "k", integerValue(1));
  Tuple *list = tuple();
  add(list, nullptr, integerValue(0));
  add(list, nullptr, integerValue(0));
  addTuple(list, nullptr, shared);
  addTuple(list, nullptr, shared);
  // The shared tuple is small: inline at [2], a path at [3].
  EXPECT_EQ(print(list, "list"), kOpen1 + row("[0]", "0") + row("[1]", "0") + row("[2]", "(k=1)") +
                                     row("[3]", "list[2]") + kClose1);
}

TEST_F(TupleTable, SuppressedTuples) {
  Tuple *t = tuple();
  add(t, "SrvDebugShow", nullValue());
  add(t, "secret", text("pw"));
  EXPECT_EQ(print(t), "suppressed");
}

TEST_F(TupleTable, DeepTuplesTurnIntoLinksFromDepthThree) {
  // t1 -> t2 -> t3 -> t4, each holding the next under "x" (estimate 203).
  Tuple *t[4] = {tuple(), tuple(), tuple(), tuple()};
  for (int i = 0; i < 3; ++i) addTuple(t[i], "x", t[i + 1]);
  add(t[3], "a", integerValue(1));
  add(t[3], "b", integerValue(2));
  add(t[3], "c", integerValue(3));
  std::string depth2 = "<table border=1><tr><td>\n<table cellspaceing=0 cellpadding=0>\n" + row("x", "(x=(...))") +
                       "</table>\n</td></tr></table>\n";
  EXPECT_EQ(print(t[0]), kOpen1 + row("x", depth2) + kClose1);
}

TEST_F(TupleTable, LinkFormShowsThreeFieldsInShortForm) {
  Tuple *big = tuple();
  add(big, "s", text("abcdefghijkl")); // 12 bytes: 5 on each side
  add(big, "t", text("short"));
  add(big, "u", integerValue(3));
  add(big, "v", integerValue(4));
  Tuple *filler = tuple();
  addTuple(big, "w", filler);
  Tuple *t[2] = {tuple(), tuple()};
  addTuple(t[0], "x", t[1]);
  addTuple(t[1], "x", big); // big is at depth 3
  std::string link = "(s=\"abcde\"...\"hijkl\", t=\"short\", u=3, ...)";
  std::string depth2 = "<table border=1><tr><td>\n<table cellspaceing=0 cellpadding=0>\n" + row("x", link) +
                       "</table>\n</td></tr></table>\n";
  EXPECT_EQ(print(t[0]), kOpen1 + row("x", depth2) + kClose1);
}

TEST_F(TupleTable, LongStringsShowTheirEnds) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  Tuple *t = tuple();
  add(t, "s", text(hundred));
  std::string shown = "\"" + hundred.substr(0, 40) + "\"...\"" + hundred.substr(60) + "\"";
  EXPECT_EQ(print(t), "(s=" + shown + ")"); // estimate 103 + 10: inline
}

TEST_F(TupleTable, CommentOpenersAreBroken) {
  Tuple *t = tuple();
  add(t, "u", text("http://x/*y*/"));
  EXPECT_EQ(print(t), "(u=\"http:/<kvx>/x/<kvx>*y*/\")");
}

TEST_F(TupleTable, ItemModeNamesTablesInlineListsAndLinks) {
  ctx.errors->itemMode = true;
  Tuple *small = tuple();
  add(small, "a", integerValue(1));
  Tuple *t[3] = {tuple(), tuple(), tuple()};
  addTuple(t[0], "x", t[1]);
  addTuple(t[1], "x", t[2]);
  addTuple(t[2], "x", tuple());
  add(t[2], "y", integerValue(2));
  addTuple(t[0], "s", small);
  addTuple(t[0], "again", small);
  std::string out = print(t[0], "gl");
  ctx.errors->itemMode = false;
  // Depth 1 and 2: items around bordered tables; depth 3: a link.
  EXPECT_EQ(out.rfind("<item id=\"T", 0), 0u) << out;
  EXPECT_NE(out.find("</td></tr></table>\n</item>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<itemlink id=\"T"), std::string::npos) << out;
  EXPECT_NE(out.find("(x=(...), y=2)</itemlink>\n"), std::string::npos) << out;
  // The small tuple inline with its name, then by its path.
  EXPECT_NE(out.find("<itname id=\"T"), std::string::npos) << out;
  EXPECT_NE(out.find("label=\"...\">(a=1)"), std::string::npos) << out;
  EXPECT_NE(out.find("\">gl.s</itemlink>"), std::string::npos) << out;
  // Outside item mode none of that markup.
  std::string plain = print(t[0], "gl");
  EXPECT_EQ(plain.find("item"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("itname"), std::string::npos) << plain;
}

// Objects: the class's name stands before the fields.
TEST(TupleTableClasses, ObjectsShowTheirClassName) {
  const std::string classes = "<defclass point><inherit></defclass>";
  EXPECT_EQ(runPage(classes + "<let p = setclass(emptytuple, \"point\")><let p.x = 1><? p>"),
            "<font color=\"red\">point</font>(x=1)");
  std::string big = runPage(classes + "<let p = setclass(emptytuple, \"point\")><let p.s = \"" + std::string(200, 's') +
                            "\"><? p>");
  EXPECT_NE(big.find("<tr><td colspan=3>Object=<b><font color=\"red\">point</font></b></td></tr>\n"),
            std::string::npos)
      << big;
}

} // namespace
