// The parser: page texts and the trees they give (printed as tree_printer.h
// describes), grouping and the ambiguities of argument lists, and the trees
// of every statement form.
#include <gtest/gtest.h>

#include <string>

#include "support/parse_fixture.h"

namespace {

class Parser : public ::testing::Test, public ParseFixture {};

struct TreeCase {
  const char *page;
  const char *tree;
};

// Each page is parsed in a fresh request and must compile without messages.
void expectTrees(const TreeCase *cases, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    ParseFixture f;
    EXPECT_EQ(f.parse(cases[i].page), cases[i].tree) << cases[i].page;
    EXPECT_EQ(f.messages(), "") << cases[i].page;
    EXPECT_TRUE(compiledClean(f.context())) << cases[i].page;
  }
}

TEST_F(Parser, GroupingAndAssociativity) {
  const TreeCase cases[] = {
      {"<? a + b * c>", "[(output (+ a (* b c)))]"},
      {"<? a - b - c>", "[(output (- (- a b) c))]"},
      {"<? a / b % c * d>", "[(output (* (% (/ a b) c) d))]"},
      {"<? -a * b>", "[(output (* (neg a) b))]"},
      {"<? -a[1].b>", "[(output (neg (. (index a 1) b)))]"},
      {"<? !a && b || c && d>", "[(output (|| (&& (! a) b) (&& c d)))]"},
      {"<? a == b < c>", "[(output (== a (< b c)))]"},
      {"<? a &gt; b &ge; c &lt; d &le; e != f>", "[(output (!= (<= (< (>= (> a b) c) d) e) f))]"},
      {"<? a + b == c - d>", "[(output (== (+ a b) (- c d)))]"},
      // = is right-associative; in a statement it takes the commas with it
      {"<kvx x = y = 1;>", "[(= x (= y 1))]"},
      {"<let x = 1, 2>", "[(= x (, 1 2))]"},
      {"<? (x = 1, 2)>", "[(output (, (= x 1) 2))]"},
      {"<? (a, b, c)>", "[(output (, (, a b) c))]"},
      {"<? (x = y = 1, 2)>", "[(output (, (= x (= y 1)) 2))]"},
      // &gt; compares; > ends the tag
      {"<? a &gt; b>", "[(output (> a b))]"},
      {"<? a > b>", "[(output a) \" b>\"]"},
      // postfix forms chain to the left
      {"<? this.x[1](2)>", "[(output (indexcall (. this x) 1 [2]))]"},
      {"<? a.b.c(1).d>", "[(output (. (method c (. a b) [1]) d))]"},
      {"<? (a)(b)>", "[(outputexpr a b)]"},
  };
  expectTrees(cases, std::size(cases));
}

TEST_F(Parser, ConstantsAndValueWords) {
  const TreeCase cases[] = {
      {"<? 1><? 1.5><? \"s\"><? 'q'><? null><? emptytuple><? true><? false>",
       "[(output 1) (output 1.5) (output 's') (output 'q') (output null) (output emptytuple) (output true) "
       "(output false)]"},
      {"<? this><? parent><? creator><? defbody>", "[(output this) (output parent) (output creator) (output defbody)]"},
      {"<? \"\">", "[(output '')]"},
  };
  expectTrees(cases, std::size(cases));
}

TEST_F(Parser, StatementForms) {
  const TreeCase cases[] = {
      {"only text\nhere", "[\"only text\\n\" \"here\"]"},
      {"", "[]"},
      {"<if a>x<elsif b>y<else>z</if>", "[(ifbool a [\"x\"] [(ifbool b [\"y\"] [\"z\"])])]"},
      {"<if (a + 1)>y</if>", "[(ifbool (+ a 1) [\"y\"] [])]"},
      {"<if !a>n</if><if a.b[1]>q</if><if true>t</if>",
       "[(ifbool (! a) [\"n\"] []) (ifbool (index (. a b) 1) [\"q\"] []) (ifbool true [\"t\"] [])]"},
      {"<while a &lt; b>w</while>", "[(while (< a b) [\"w\"])]"},
      {"<for i=1 10 1>x</for>", "[(for (= i 1) 10 1 [\"x\"] [])]"},
      {"<for i=1, 10, 1>y<forsep>,</for>", "[(for (= i 1) 10 1 [\"y\"] [\",\"])]"},
      {"<for i=a.b c x = x + 1>z</for>", "[(for (= i (. a b)) c (= x (+ x 1)) [\"z\"] [])]"},
      {"<forin v a>x<forsep>,</forin>", "[(foreach a v [\"x\"] [\",\"])]"},
      {"<assign x.y>t</assign>", "[(assign (. x y) [\"t\"])]"},
      {"<writefile \"f\">w</writefile><writefile \"f\", \"a\">w</writefile><writefile n \"a\">v</writefile>",
       "[(writefile 'f' [\"w\"]) (writefilemode 'f' [\"w\"]) (writefilemode n [\"v\"])]"},
      {"<include>i</include><shell>ls</shell>", "[(include [\"i\"]) (shell [\"ls\"])]"},
      {"<mail to=\"a\" subject=s>m</mail>", "[(mail [to='a' subject=s] [\"m\"])]"},
      {"<dbupdate>u</db><dbstamp>s</db><dbdatabase>d</dbdatabase><field><fname>",
       "[(update [\"u\"]) (stamp [\"s\"]) (database [\"d\"]) (field) (fname)]"},
      // the first section of a kind fills its slot; every section stays in the list
      {"<dbquery q>select<dbhead>H<dbbody>B<dbhead>H2<db empty>E<dbtop>T</dbquery>",
       "[(query q [\"select\"] top=[\"T\"] head=[\"H\"] body=[\"B\"] empty=[\"E\"] sections=5)]"},
      {"<dbquery>s</db>", "[(query #0 [\"s\"] sections=0)]"},
      {"<? x html><? x quoted><? x input><? x furl><? x cdfn><? x dbhtml><? x korvex><? x hstv>",
       "[(outputfmt 1 x) (outputfmt 3 x) (outputfmt 4 x) (outputfmt 5 x) (outputfmt 6 x) (outputfmt 7 x) "
       "(outputfmt 7 x) (outputfmt 8 x)]"},
      {"<? x f><? x \"fmt\"><? x HTML>", "[(outputexpr x f) (outputexpr x 'fmt') (outputfmt 1 x)]"},
      {"<defbody><defbody 1><return><return 1><break>", "[(defbody) (defbody 1) (return) (return 1) (break)]"},
      {"<callenv o.m(1)>b</callenv>", "[(callenv m o [1] [\"b\"])]"},
      {"<kvx x = 5; y.z = 6; o.m(2); a[1](3);>", "[(= x 5) (= (. y z) 6) (method m o [2]) (indexcall a 1 [3])]"},
      {"<kvx if x; a=1; else; b=2; /if>", "[(ifbool x [(= a 1)] [(= b 2)])]"},
      {"<let a[1] = 2><let o.m()><let a[1]()>", "[(= (index a 1) 2) (method m o []) (indexcall a 1 [])]"},
      // <?...?> on one line is dropped by the scanner
      {"<?xml version=\"1.0\"?>", "[]"},
  };
  expectTrees(cases, std::size(cases));
}

TEST_F(Parser, ArgumentListsAndParameters) {
  const TreeCase cases[] = {
      // a name directly before ( is a call; after any other argument ( starts a new one
      {"<def t *a>x</def><def x>y</def><t x (y)><t x+1 (y)>",
       "[(def t [*a] [\"x\"]) (def x [] [\"y\"]) (usercall120 t [(call x [y])]) (usercall120 t [(+ x 1) y])]"},
      {"<def t>x</def><t o.f (y)><t a[1] (y)><t 1 (y)>",
       "[(def t [] [\"x\"]) (usercall120 t [(method f o [y])]) (usercall120 t [(indexcall a 1 [y])]) "
       "(usercall120 t [1 y])]"},
      // - continues the argument before it
      {"<def t>x</def><t a -b><t -b><t a, -b>",
       "[(def t [] [\"x\"]) (usercall120 t [(- a b)]) (usercall120 t [(neg b)]) (usercall120 t [a (neg b)])]"},
      // named arguments; the parenthesised argument list
      {"<def t>x</def><t n=1 2 m=\"s\"><t (1, 2)><t(n=3)>",
       "[(def t [] [\"x\"]) (usercall120 t [n=1 2 m='s']) (usercall120 t [1 2]) (usercall120 t [n=3])]"},
      // in a default, * ends it and starts an output parameter
      {"<def f a=1 *b>x</def><def g a=1-b>y</def><def h a=1+2 *b>z</def>",
       "[(def f [a=1 *b] [\"x\"]) (def g [a=(- 1 b)] [\"y\"]) (def h [a=(+ 1 (* 2 b))] [\"z\"])]"},
      {"<def h a, b=1, **id=2 ... @this c @rest d>z</def>",
       "[(def h [a b=1 **id=2 ... @this c @rest d] [\"z\"])]"},
      // HTML-style arguments
      {"<defenv h><defhtml>x</defenv><h a=b c=\"d e\" checked e=(1+2)>y</h>",
       "[(defenv h [] [\"x\"] flags=2) (usercall120 h [a='b' c='d e' checked='checked' e=(+ 1 2)] [\"y\"] close0)]"},
  };
  expectTrees(cases, std::size(cases));
}

TEST_F(Parser, UserTagCalls) {
  const TreeCase cases[] = {
      {"<defenv e>a</defenv><e x=1/>z<e>b</e>",
       "[(defenv e [] [\"a\"]) (usercall120 e [x=1] [] close0) \"z\" (usercall120 e [] [\"b\"] close0)]"},
      {"<defenv e>a</defenv><e (1, 2)>b</e>", "[(defenv e [] [\"a\"]) (usercall120 e [1 2] [\"b\"] close0)]"},
      // implicit closes carry their closing variant
      {"<defenv p1><defautoclose>x</defenv><p1>a<p1>b",
       "[(defenv p1 [] [\"x\"] flags=1) (usercall120 p1 [] [\"a\"] close2) (usercall120 p1 [] [\"b\"] close3)]"},
      {"<defenv e>a</defenv><defenv h><defhtml>x</defenv><e><h>text</e>",
       "[(defenv e [] [\"a\"]) (defenv h [] [\"x\"] flags=2) "
       "(usercall120 e [] [(usercall120 h [] [\"text\"] close1)] close0)]"},
      // an implicitly closed p holding only white space and definitions leaves no call
      {"<defenv e>a</defenv><defenv p><defautoclose>x</defenv><e><p> \n<def d>y</def></e><e><p>t</e>",
       "[(defenv e [] [\"a\"]) (defenv p [] [\"x\"] flags=1) (usercall120 e [] [(def d [] [\"y\"])] close0) "
       "(usercall120 e [] [(usercall120 p [] [\"t\"] close1)] close0)]"},
      // a class stands for its constructor
      {"<def c p><inherit>body <? p></def><c 1>",
       "[(class c [] [] constructor=(def c [p] [\"body \" (output p)])) (usercall121 c [1] class=c)]"},
  };
  expectTrees(cases, std::size(cases));
}

TEST_F(Parser, PositionsOfNodes) {
  parse("<for i=1 10 1>x</for>\n<defenv e>a</defenv><e k=1 >b\n </e>");
  auto *loop = reinterpret_cast<ForNode *>(tree);
  EXPECT_EQ(loop->header.pos, (Position{1, 2, 1}));
  EXPECT_EQ(loop->start->pos, (Position{1, 7, 1})); // the loop's = sign
  EXPECT_EQ(loop->end->pos, (Position{1, 10, 1}));
  Node *call = tree->next->next->next;
  ASSERT_TRUE(isUserCall(call->kind));
  auto *user = reinterpret_cast<UserCallNode *>(call);
  EXPECT_EQ(user->header.pos, (Position{2, 22, 1})); // tag tokens stand at their names
  EXPECT_EQ(user->tagEnd, (Position{2, 28, 1}));
  EXPECT_EQ(user->closePos, (Position{3, 3, 1}));
  EXPECT_EQ(user->args->pos, (Position{2, 24, 1}));
}

TEST_F(Parser, SideEffectFixing) {
  const TreeCase cases[] = {
      // compound operands before a call are computed first; a name only before an assignment
      {"<def f>a</def><? x.y + f()><? x + f()><? x + (x = 1)><? a[i] + (i = 2)>",
       "[(def f [] [\"a\"]) (output (+ (evalfirst (. x y)) (call f []))) (output (+ x (call f []))) "
       "(output (+ (evalfirst x) (= x 1))) (output (+ (evalfirst (index a i)) (= i 2)))]"},
      {"<def f>a</def><let x = a.b, f()><? a.b.m(f())><? a[f()]><? a.b[i](f())>",
       "[(def f [] [\"a\"]) (= x (, (evalfirst (. a b)) (call f []))) "
       "(output (method m (evalfirst (. a b)) [(call f [])])) (output (index a (call f []))) "
       "(output (indexcall (evalfirst (. a b)) i [(call f [])]))]"},
      // arguments of calls and tags; constants and calls are never wrapped
      {"<def f>a</def><def t>x</def><t a.b f()><t 1 f() (-a) (x = 2)><? f(1, f(), a)>",
       "[(def f [] [\"a\"]) (def t [] [\"x\"]) (usercall120 t [(evalfirst (. a b)) (call f [])]) "
       "(usercall120 t [1 (call f []) (evalfirst (neg a)) (= x 2)]) (output (call f [1 (call f []) a]))]"},
      // the target of an assignment is a place and stays as it is
      {"<def f>a</def><let a.b[i] = f()>", "[(def f [] [\"a\"]) (= (index (. a b) i) (call f []))]"},
      {"<def f>a</def><callenv a.b.m(f())>x</callenv><? a.b f()>",
       "[(def f [] [\"a\"]) (callenv m (evalfirst (. a b)) [(call f [])] [\"x\"]) "
       "(outputexpr (evalfirst (. a b)) (call f []))]"},
  };
  expectTrees(cases, std::size(cases));
}

} // namespace
