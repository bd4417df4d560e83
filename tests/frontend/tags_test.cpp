// Tag recognition: which names are calls, which closing tags close what, and
// the environments that close implicitly. Definitions come from pages read
// earlier in the same request (the tables persist across compilations).
#include <gtest/gtest.h>

#include <string>

#include "core/abort.h"
#include "frontend/definitions.h"
#include "frontend/tags.h"
#include "support/scan_fixture.h"

namespace {

// Definitions and open tags both outlast a single scan() within one request, so a test can define
// its tags first, and a tag left open by one page is still open for the next.
class Tags : public ::testing::Test, public ScanFixture {
protected:
  // Scans the definitions, then returns the tokens of the page.
  std::string scanAfter(std::string_view definitions, std::string_view page) {
    // The tokens of the definitions are discarded; what matters is what the scan leaves in the
    // tables.
    scan(definitions);
    return scan(page);
  }
};

// The second value of a closing token tells what closed the environment: 0 a closing tag written
// in the page, 1 the closing tag of an outer environment, 2 a following tag that cannot stand
// inside it, 3 the end of the page.
TEST_F(Tags, AutoClosingEnvironments) {
  // <p1>a<p1>b reads as <p1>a</p1><p1>b, the second closed by the end of the page.
  EXPECT_EQ(scanAfter("<defenv p1><defautoclose>x</defenv>", "<p1>a<p1>b"),
            "14:<UserEnvironment(p1 120) 18:> 6:HTMLText(\"a\") 17:</UserEnvironment(p1 2) "
            "14:<UserEnvironment(p1 120) 18:> 6:HTMLText(\"b\") 17:</UserEnvironment(p1 3) 0:_EndOfFile");
  EXPECT_EQ(openTagCount(context()), 0);
}

TEST_F(Tags, ParagraphLikeEnvironmentsCloseEachOther) {
  // p1 and p2 are both paragraph-like and auto-closing, so <p2> closes p1 with the value 2.
  // Neither t nor plain ends p2, which lasts until the page does and closes with the value 3.
  scan("<defenv p1><defautoclose><defpara>x</defenv><defenv p2><defautoclose><defpara>y</defenv>"
       "<defenv t><deftranspara><defpara>z</defenv><defenv plain>w</defenv>");
  // A transparent environment and one that is not paragraph-like leave p2 open.
  EXPECT_EQ(scan("<p1>a<p2>b<t>c</t><plain>d</plain>e"),
            "14:<UserEnvironment(p1 120) 18:> 6:HTMLText(\"a\") 17:</UserEnvironment(p1 2) "
            "14:<UserEnvironment(p2 120) 18:> 6:HTMLText(\"b\") 14:<UserEnvironment(t 120) 18:> 6:HTMLText(\"c\") "
            "17:</UserEnvironment(t 0) 14:<UserEnvironment(plain 120) 18:> 6:HTMLText(\"d\") "
            "17:</UserEnvironment(plain 0) 6:HTMLText(\"e\") 17:</UserEnvironment(p2 3) 0:_EndOfFile");
}

TEST_F(Tags, ClosingTagsCloseImplicitlyClosableEnvironmentsInside) {
  // e2 and ac can be closed implicitly, through <defhtml> and <defautoclose>; e1 and e3 need their
  // own closing tags.
  scan("<defenv e1>a</defenv><defenv e2><defhtml>b</defenv><defenv e3>c</defenv><defenv ac><defautoclose>d</defenv>");
  // </e1> first closes the two e2 above it on the stack, innermost first, and then e1. The parser
  // thus sees properly nested pairs.
  EXPECT_EQ(scan("<e1><e2><e2>x</e1>"),
            "14:<UserEnvironment(e1 120) 18:> 14:<UserEnvironment(e2 120) 18:> 14:<UserEnvironment(e2 120) 18:> "
            "6:HTMLText(\"x\") 17:</UserEnvironment(e2 1) 17:</UserEnvironment(e2 1) 17:</UserEnvironment(e1 0) "
            "0:_EndOfFile");
  // An auto-closing environment that is not open: its closing tag is
  // ignored. An ordinary one: the closing tag goes to the parser, which
  // reports it, and nothing is popped.
  EXPECT_EQ(scan("</ac><e1></e3></e1>"),
            "59:<kvx 14:<UserEnvironment(e1 120) 18:> 17:</UserEnvironment(e3 0) 17:</UserEnvironment(e1 0) "
            "0:_EndOfFile");
  // An ordinary environment in between stops the implicit closing.
  EXPECT_EQ(scan("<e1><e3><e2></e1></e3></e1>"),
            "14:<UserEnvironment(e1 120) 18:> 14:<UserEnvironment(e3 120) 18:> 14:<UserEnvironment(e2 120) 18:> "
            "17:</UserEnvironment(e1 0) 17:</UserEnvironment(e2 1) 17:</UserEnvironment(e3 0) "
            "17:</UserEnvironment(e1 0) 0:_EndOfFile");
  // In the last page the first </e1> pops nothing because e3 lies between. </e3> then closes e2
  // implicitly and e3 itself, and the second </e1> finds e1 on top, so the stack ends empty.
  EXPECT_EQ(openTagCount(context()), 0);
}

TEST_F(Tags, LanguageBlocksAndEnvironmentsShareTheStack) {
  scan("<defenv e>x</defenv><defenv h><defhtml>y</defenv>");
  // A stray </if> never pops an environment; a block hides an
  // implicitly closable environment from the closing tag outside it.
  EXPECT_EQ(scan("<e></if></e><h><if x></h></if></h>"),
            "14:<UserEnvironment(e 120) 18:> 72:</if 17:</UserEnvironment(e 0) 14:<UserEnvironment(h 120) 18:> "
            "69:<if 1:Ident(x) 18:> 59:<kvx 72:</if 17:</UserEnvironment(h 0) 0:_EndOfFile");
  // The first </h> stands inside the if block, becomes a bare <kvx token and pops nothing. </if>
  // removes the block, and only then can the second </h> reach h.
  EXPECT_EQ(openTagCount(context()), 0);
}

TEST_F(Tags, EmptyElements) {
  scan("<defenv e>x</defenv><defenv session>s</defenv><def d>y</def>");
  // <e/> keeps its own end token and opens nothing. For the def tag d the slash makes no
  // difference and a plain > results. For session the slash is ignored, so the environment stays
  // open until </session>.
  EXPECT_EQ(scan("<e/><d/><session/>z</session>"),
            "14:<UserEnvironment(e 120) 85:/> 13:<UserTag(d 120) 18:> 14:<UserEnvironment(session 120) 18:> "
            "6:HTMLText(\"z\") 17:</UserEnvironment(session 0) 0:_EndOfFile");
  EXPECT_EQ(openTagCount(context()), 0);
}

// Only the innermost open environment decides. Directly inside c the "]]>" vanishes and splits the
// text into "x" and "y"; inside e, though e is within c, and after </c> it comes through as three
// text tokens.
TEST_F(Tags, CdataEndDisappearsDirectlyInsideItsEnvironment) {
  scan("<defenv c><defremovecdata>b</defenv><defenv e>x</defenv>");
  EXPECT_EQ(scan("<c>x]]>y<e>]]></e></c>]]>"),
            "14:<UserEnvironment(c 120) 18:> 6:HTMLText(\"x\") 6:HTMLText(\"y\") 14:<UserEnvironment(e 120) 18:> "
            "6:HTMLText(\"]\") 6:HTMLText(\"]\") 6:HTMLText(\">\") 17:</UserEnvironment(e 0) 17:</UserEnvironment(c 0) "
            "6:HTMLText(\"]\") 6:HTMLText(\"]\") 6:HTMLText(\">\") 0:_EndOfFile");
}

TEST_F(Tags, Classes) {
  scan("<def c p><inherit>x</def>");
  // The lookup returns the common header of a definition. The cast holds only if the entry is a
  // class, so that is asserted before any field of the class record is read.
  auto *cls = reinterpret_cast<ClassRecord *>(globalDefinition(context(), internIdent(context(), "c")));
  ASSERT_TRUE(isClass(&cls->header));
  // Defining a class does not mark it as used; reading a tag that calls it does, as the check
  // after nextToken shows.
  EXPECT_FALSE(cls->flags & kFlagUsed);
  // The source is opened by hand instead of through scan(), because the attribute of the first
  // token must be looked at before the next one is read. The text is held by the fixture so that
  // it outlives the reads.
  pageText = "<c x=1>";
  openTextSource(context(), pageText.data(), pageText.size());
  EXPECT_EQ(nextToken(context()), TokUserTag);
  EXPECT_EQ(tokenAttribute(context()).classRecord, cls);
  EXPECT_TRUE(cls->flags & kFlagUsed);
  EXPECT_EQ(scanTokens(context()), "1:Ident(x) 25:= 2:Integer(1) 18:> 0:_EndOfFile");
  EXPECT_EQ(messages(), "");

  // Without a constructor: reported, and entered as an environment of its own.
  EXPECT_EQ(scanAfter("<defclass k><inherit></defclass>", "<k>x</k>"),
            "14:<UserEnvironment(k 121) 18:> 6:HTMLText(\"x\") 17:</UserEnvironment(k 0) 0:_EndOfFile");
  // Column 2 is the k of <k>, so the message points at the use of the class, not at its
  // definition.
  EXPECT_EQ(messages(), "1:2 Constructor not defined: k");
}

TEST_F(Tags, MethodsAreTagsInsideTheirClass) {
  scan("<defenv c p><inherit><def m>mm</def>body</defenv>");
  // m is a tag only while c is open. Before <c> and after </c> the same characters are ordinary
  // page text.
  EXPECT_EQ(scan("<m><c><m></c><m>"),
            "6:HTMLText(\"<m\") 6:HTMLText(\">\") 14:<UserEnvironment(c 121) 18:> 13:<UserTag(m 124) 18:> "
            "17:</UserEnvironment(c 0) 6:HTMLText(\"<m\") 6:HTMLText(\">\") 0:_EndOfFile");
  // A subclass inherits them.
  scan("<defenv s p><inherit c>x</defenv>");
  // s defines no m of its own; it is found through the superclass c.
  EXPECT_EQ(scan("<s><m></s>"),
            "14:<UserEnvironment(s 121) 18:> 13:<UserTag(m 124) 18:> 17:</UserEnvironment(s 0) 0:_EndOfFile");
}

// While a is still being read, the body of n can already call the method m and the nested class b
// that came before it.
TEST_F(Tags, InsideAClassBodyItsMethodsAndNestedClassesAreTags) {
  EXPECT_EQ(scan("<defclass a><inherit><def m>x</def><defclass b><inherit></defclass><def n><m><b></def></defclass>"),
            "81:<defclass 1:Ident(a) 18:> 82:<Inherit 18:> 74:<def 1:Ident(m) 18:> 6:HTMLText(\"x\") 78:</def "
            "81:<defclass 1:Ident(b) 18:> 82:<Inherit 18:> 83:</defclass 74:<def 1:Ident(n) 18:> 13:<UserTag(m 122) "
            "18:> 14:<UserEnvironment(b 123) 18:> 78:</def 83:</defclass 0:_EndOfFile");
  // Column 79 is the b inside the body of n. Class a has no constructor either, but no tag enters
  // it, so it is not reported.
  EXPECT_EQ(messages(), "1:79 Constructor not defined: b");
  // The nested class is stored in the global table under its qualified name.
  EXPECT_TRUE(isClass(globalDefinition(context(), internIdent(context(), "a.b"))));
}

TEST_F(Tags, NestingIsLimitedTo498OpenEntries) {
  scan("<defenv e>x</defenv>");
  std::string deep;
  for (int i = 0; i < 498; ++i) deep += "<e>";
  // All 498 entries fit. They stay open after this scan, so a single further <e> in the next one
  // exceeds the limit.
  scan(deep);
  EXPECT_EQ(openTagCount(context()), 498);
  EXPECT_THROW(scan("<e>"), RequestAborted);
  EXPECT_NE(errorLog().find("Too many nested tags"), std::string::npos) << errorLog();
}

// Blocks such as <if> take entries on the same stack as environments.
TEST_F(Tags, LanguageBlocksCountTowardsTheLimit) {
  std::string deep;
  for (int i = 0; i < 499; ++i) deep += "<if x>";
  EXPECT_THROW(scan(deep), RequestAborted);
  // Each "<if x>" is six characters long, so the 499th starts at column 498 * 6 + 1 = 2989, and
  // its name at 2990.
  EXPECT_NE(errorLog().find("1/2990 Too many nested tags"), std::string::npos) << errorLog();
}

TEST_F(Tags, OnlyImplicitlyClosableEnvironmentsCloseAtTheEnd) {
  scan("<defenv e>x</defenv><defenv h><defhtml>y</defenv>");
  EXPECT_EQ(scan("<h><e><h>"),
            "14:<UserEnvironment(h 120) 18:> 14:<UserEnvironment(e 120) 18:> 14:<UserEnvironment(h 120) 18:> "
            "17:</UserEnvironment(h 3) 0:_EndOfFile");
  // The inner h closes at the end of the page, but e cannot be closed implicitly and stops the
  // process. The outer h below it therefore stays open too, although it could be closed by itself.
  EXPECT_EQ(openTagCount(context()), 2);
}

TEST_F(Tags, EditorTables) {
  // Without the editor's class, or with a line end inside the tag: an ordinary table.
  EXPECT_EQ(scan("<table class=\"x\"><table\nclass=\"korvex-1\"><tr>"),
            "6:HTMLText(\"<table\") 6:HTMLText(\" class=\\\"x\\\">\") 6:HTMLText(\"<table\") "
            "6:HTMLText(\"\\n\") 6:HTMLText(\"class=\\\"korvex-1\\\">\") 6:HTMLText(\"<tr\") 6:HTMLText(\">\") "
            "0:_EndOfFile");
  // The first two tables have no class, and the search for it must not run on into a later tag.
  // Only the third is taken as an editor table.
  EXPECT_EQ(scan("<table a<table b>\n<table class=\"korvex-1\">"),
            "6:HTMLText(\"<table\") 6:HTMLText(\" a\") 6:HTMLText(\"<table\") 6:HTMLText(\" b>\\n\") 60:wytablemark "
            "0:_EndOfFile");
  // Closes the editor table that the scan before left on the stack, so that the count after the
  // next page can be zero.
  scan("</table>");
  // The tags of the table and their attributes leave only markers and <kvx tokens; the cell text
  // "c" is the only page text that comes through.
  EXPECT_EQ(scan("<table class=\"korvex-1\" border=1><tr class=x><td>c</td></tr></table>"),
            "60:wytablemark 59:<kvx 59:<kvx 6:HTMLText(\"c\") 59:<kvx 61:wytableendmark 59:<kvx 0:_EndOfFile");
  EXPECT_EQ(openTagCount(context()), 0);
  // Tag name, attribute and class are matched without regard to case. The table and its row both
  // remain open, which makes two entries.
  EXPECT_EQ(scan("<TABLE CLASS=\"KORVEX-1\"><TR>"), "60:wytablemark 59:<kvx 0:_EndOfFile");
  EXPECT_EQ(openTagCount(context()), 2);
}

TEST_F(Tags, EditorTableClosesAnOpenParagraph) {
  scan("<defenv p1><defautoclose><defpara>x</defenv>");
  // The editor table acts like a paragraph here: p1 is closed before the table marker, with the
  // same value 2 that a following paragraph gives.
  EXPECT_EQ(scan("<p1>a<table class=\"korvex-1\">"),
            "14:<UserEnvironment(p1 120) 18:> 6:HTMLText(\"a\") 17:</UserEnvironment(p1 2) 60:wytablemark "
            "0:_EndOfFile");
}

TEST_F(Tags, ExpectedTokenMessagesNameTheInnermostEnvironment) {
  // mytable is left open on purpose, since the message below takes its name from the top of the
  // stack.
  scan("<defenv mytable>x</defenv><mytable>");
  addMessageWithInfo(context(), kExpectedTokens, MessageClass::Information, kNoPosition, InfoClass::Text,
                     "</UserEnvironment Ident ");
  // The generic closing tag in the list of expected tokens is replaced by the one that would
  // really fit, and the rest of the list is dropped.
  EXPECT_EQ(ctx->errors->messageTail->info, std::string(": /mytable"));
  scan("<if x>");
  addMessageWithInfo(context(), kExpectedTokens, MessageClass::Information, kNoPosition, InfoClass::Text,
                     "</UserEnvironment Ident ");
  // The innermost entry is now the if block, which has no environment name to offer, so the list
  // is given as it was passed in.
  EXPECT_EQ(ctx->errors->messageTail->info, std::string(": </UserEnvironment Ident "));
}

// A stand-in for the interpreter's tables of compiled code: a def `rt`, a
// class `cc` whose constructor is an environment with a member `mm`, and a
// class `nc` without a constructor.
int gCompiledClass;
// Looks a name up the way the scanner expects of this hook. An empty result means that the name is
// not defined; the last member tells the kind of constructor, with TKnone where there is none.
CompiledTag runtimeDefinition(RequestContext &ctx, Ident name) {
  std::string spelling = identText(ctx, name);
  if (spelling == "rt") return {&gCompiledClass + 1, TKdef, 0, TKnone};
  if (spelling == "cc") return {&gCompiledClass, TKclass, 0, TKdefenv};
  if (spelling == "nc") return {&gCompiledClass + 2, TKclass, 0, TKnone};
  return {};
}
// The class is recognised by its address, so cls must be the pointer that runtimeDefinition gave
// out for cc. For other classes no member is found.
CompiledTag compiledMember(RequestContext &ctx, const void *cls, Ident name) {
  if (cls == &gCompiledClass && std::string(identText(ctx, name)) == "mm") return {&gCompiledClass + 3, TKdef, 0, TKnone};
  return {};
}

// The code below the text is a page's library, or the running page under
// computed text: its definitions are tags in either.
TEST_F(Tags, CompiledDefinitionsBelowTheTextAreTags) {
  for (const char *name : {"rt", "cc", "mm", "nc"}) internIdent(context(), name);
  ctx->definitions->runtimeDefinition = runtimeDefinition;
  ctx->definitions->compiledMember = compiledMember;
  EXPECT_EQ(scan("<rt><cc><mm></cc><mm><nc>"),
            "13:<UserTag(rt 120) 18:> 14:<UserEnvironment(cc 121) 18:> 13:<UserTag(mm 124) 18:> "
            "17:</UserEnvironment(cc 0) 6:HTMLText(\"<mm\") 6:HTMLText(\">\") 6:HTMLText(\"<nc\") 6:HTMLText(\">\") "
            "0:_EndOfFile");
  EXPECT_EQ(messages(), "1:23 Constructor not defined: nc");
}

TEST(Definitions, MethodLookupOwnThenSuperclassesDepthFirst) {
  RequestFixture f;
  RequestContext &ctx = f.context();
  Ident m = internIdent(ctx, "m"), a = internIdent(ctx, "a"), b = internIdent(ctx, "b"), c = internIdent(ctx, "c");
  ClassRecord *ca = newClass(ctx, kNoPosition, a), *cb = newClass(ctx, kNoPosition, b), *cc = newClass(ctx, kNoPosition, c);
  // The two methods share the name m but are separate records, so comparing header addresses tells
  // which class the lookup reached.
  Definition *inA = newDefinition(ctx, TKdef, kNoPosition, m);
  Definition *inB = newDefinition(ctx, TKdefenv, kNoPosition, m);
  ca->methods = &inA->header;
  cb->methods = &inB->header;
  // c inherits from b, then a: b's method wins; c's own would win over both.
  cc->supers = newSuperEntry(ctx, kNoPosition, b, cb);
  // Superclasses form a list linked through the headers, and its order is the search order. With b
  // first and a second, m is found in b.
  cc->supers->header.next = &newSuperEntry(ctx, kNoPosition, a, ca)->header;
  EXPECT_EQ(findMethod(ctx, cc, m), &inB->header);
  EXPECT_EQ(findMethod(ctx, cc, c), nullptr);
  EXPECT_EQ(findMethod(ctx, nullptr, m), nullptr);
  // A class that inherits from itself is searched once.
  ca->supers = newSuperEntry(ctx, kNoPosition, a, ca);
  // The name must be missing for this to show anything: the search goes through all superclasses,
  // and without a guard against repeats it would not end on a class that inherits from itself.
  EXPECT_EQ(findMethod(ctx, ca, internIdent(ctx, "none")), nullptr);
  EXPECT_EQ(findMethod(ctx, ca, m), &inA->header);
}

TEST(Definitions, GlobalTableGrowsAndTheMethodMarkNeverHidesADefinition) {
  RequestFixture f;
  RequestContext &ctx = f.context();
  Ident far = internIdent(ctx, "far");
  // Interning this many names pushes the last one, name1999, far beyond the early entries, so
  // storing its definition makes the table grow.
  for (int i = 0; i < 2000; ++i) far = internIdent(ctx, "name" + std::to_string(i));
  Definition *def = newDefinition(ctx, TKdef, kNoPosition, far);
  setGlobalDefinition(ctx, far, &def->header);
  // Marking a name that already has a definition must leave that definition in place.
  setMethodMark(ctx, far);
  EXPECT_EQ(globalDefinition(ctx, far), &def->header);
  Ident marked = internIdent(ctx, "marked");
  setMethodMark(ctx, marked);
  // The mark can be seen through globalEntry, while globalDefinition treats a name that has only
  // the mark as undefined.
  EXPECT_TRUE(isMethodMark(globalEntry(ctx, marked)));
  EXPECT_EQ(globalDefinition(ctx, marked), nullptr);
  EXPECT_EQ(globalEntry(ctx, internIdent(ctx, "unknown")), nullptr);
}

} // namespace
