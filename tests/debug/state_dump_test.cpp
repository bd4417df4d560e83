// The state dump of the debug file: scope sections, the call hierarchy, each
// tuple shown once however it is shared, and every tuple as it was after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/value.h"
#include "debug/state_dump.h"
#include "interp/frame.h"
#include "interp/tuple_table.h"
#include "support/tuple_builders.h"

namespace {

struct StateDump : ::testing::Test, TupleFixture {
  RequestContext &ctx = context();
  // Must stay below ctx: members are initialised in declaration order, and this one is obtained
  // through ctx.
  InterpState &state = interpState(ctx);

  Tuple *scope(Value &holder) {
    if (holder.type != ValueType::Tuple || !holder.tuple) newTupleValue(ctx, holder);
    return holder.tuple;
  }
  // A tuple big enough for a table: 200 and more in the size estimate.
  Tuple *bigTuple(const char *tag) {
    Tuple *t = tuple();
    add(t, "tag", text(tag));
    add(t, "filler", text(std::string(190, 'f')));
    return t;
  }
  std::string dump() {
    return collect([&] { dumpState(ctx, kNoPosition); });
  }
  static int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  struct Snapshot {
    const Tuple *tuple;
    std::uint32_t refCount;
    std::int32_t count;
    const Field *fields;
    bool operator==(const Snapshot &) const = default;
  };
  static Snapshot snap(const Tuple *t) { return {t, t->refCount, t->count, t->fields}; }
};

TEST_F(StateDump, SharedAndSelfContainingTuplesAreShownOnceAndLeftAsTheyWere) {
  Tuple *gl = scope(state.globalScope);
  Tuple *self = bigTuple("SELF");
  addTuple(self, "me", self);
  Tuple *shared = bigTuple("SHARED");
  addTuple(gl, "self", self);
  addTuple(gl, "x", shared);
  addTuple(gl, "y", shared);
  addTuple(gl, "again", gl);
  // Taken after the last addTuple, since each of those calls raises a reference count.
  std::vector<Snapshot> before = {snap(gl), snap(self), snap(shared)};

  std::string out = dump();
  // SELF can be reached as gl.self and through its own field "me", SHARED as gl.x and gl.y, yet
  // each tag may be printed only once.
  EXPECT_EQ(count(out, "\"SELF\""), 1) << out;
  EXPECT_EQ(count(out, "\"SHARED\""), 1) << out;
  // Later references show the path where the tuple was first shown.
  EXPECT_NE(out.find("<itemlink \"T" ), std::string::npos) << out;
  EXPECT_NE(out.find(">gl.x</itemlink>"), std::string::npos) << out;
  EXPECT_NE(out.find(">gl.self</itemlink>"), std::string::npos) << out;
  EXPECT_NE(out.find("<tr><td>again</td><td>=</td><td><itemlink"), std::string::npos) << out;
  EXPECT_NE(out.find("<item id=\"globvars\">\n<h2> Global Variables gl. </h2>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<itemlink id=\"globvars\">Global Variables</itemlink>&nbsp;"), std::string::npos);

  std::vector<Snapshot> after = {snap(gl), snap(self), snap(shared)};
  EXPECT_EQ(before, after);
  EXPECT_FALSE(ctx.errors->itemMode); // back to page output
  // The same dump again: nothing was left marked.
  EXPECT_EQ(dump(), out);
}

TEST_F(StateDump, ScopesWithoutFieldsAreLeftOutAndThePageFrameIsLevelZero) {
  std::string out = dump();
  // The bare id is searched for, which covers both the link at the top and the section itself.
  EXPECT_EQ(out.find("globvars"), std::string::npos) << out;
  EXPECT_NE(out.find("<errorhead1><p>\n<br><itemlink id=\"ch\">Call Hierarchy</itemlink><errorhead2>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<p><item id=\"ch\">\n<h2> Call Hierarchy </h2>\n"), std::string::npos) << out;
  EXPECT_EQ(count(out, "<tr><td>0</td><td></td><td>"), 1) << out;
  EXPECT_EQ(count(out, "<tr><td>1</td>"), 0) << out;
  EXPECT_EQ(out.find("chfull"), std::string::npos) << out;
  // The complete hierarchy depends on this level: the dump just checked had no "chfull", the next
  // one must have it.
  ctx.errors->componentLevel = 1;
  EXPECT_NE(dump().find("<p><item id=\"chfull\"><h2> Complete Call Hierarchy </h2>\n\n"), std::string::npos);
}

TEST_F(StateDump, ShownValuesCannotBecomeMarkupOrComments) {
  Tuple *ff = scope(state.formScope);
  add(ff, "evil", text("</pre><script>alert(1)</script>"));
  add(ff, "url", text("http://x/*y*/"));
  add(ff, "<b>", integerValue(1));
  std::string out = dump();
  EXPECT_NE(out.find("\"&lt;/pre&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"http:/<kvx>/x/<kvx>*y*/\""), std::string::npos) << out;
  EXPECT_NE(out.find("<tr><td>&lt;b&gt;</td>"), std::string::npos) << out;
  EXPECT_EQ(out.find("<script>"), std::string::npos) << out;
}

TEST_F(StateDump, LinkedTuplesGetAnItemOfTheirOwn) {
  // gl.a.b.c: c stands at depth 3 in gl's table and is too big to show
  // inline there: a link, and an item "Tuple gl.a.b.c" at the end.
  Tuple *gl = scope(state.globalScope);
  Tuple *a = tuple(), *b = tuple(), *c = tuple();
  Tuple *deep = bigTuple("DEEP");
  addTuple(gl, "a", a);
  addTuple(a, "b", b);
  addTuple(b, "c", c);
  addTuple(c, "deep", deep);
  std::string out = dump();
  EXPECT_NE(out.find("<itemlink id=\"T"), std::string::npos) << out;
  EXPECT_NE(out.find("<h2> Tuple gl.a.b.c</h2></a>"), std::string::npos) << out;
  // The short form replaces the nested tuple by "(...)", so the link does not print the DEEP tag a
  // second time.
  EXPECT_NE(out.find("(deep=(...))</itemlink>"), std::string::npos) << out; // the link's short form
  EXPECT_EQ(count(out, "\"DEEP\""), 1) << out;                           // in the item
}

TEST_F(StateDump, LocalsLinkedFromTheHierarchyGetOneItem) {
  Tuple *locals = scope(state.pageFrame.locals);
  add(locals, "i", integerValue(7));
  std::string out = dump();
  EXPECT_EQ(count(out, "<h2> Local Variables  Level 0 </h2>"), 1) << out;
  // The same locals are reached from the hierarchy as well, where they would be named by the path
  // lv[0]; the scope's item has to serve for both.
  EXPECT_EQ(out.find("<h2> Tuple lv[0]"), std::string::npos) << out;
  EXPECT_NE(out.find("(i=7)"), std::string::npos) << out;
}

} // namespace
