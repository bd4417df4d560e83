// Definitions as the parser enters them: replacement and its messages,
// classes in their three forms, methods, superclasses, constructors and
// initialisers, the id parameter, function calls against built-ins and
// definitions, and the paragraph regrouping of editor mode.
#include <gtest/gtest.h>

#include <string>

#include "core/predefined_idents.h"
#include "frontend/definitions.h"
#include "support/parse_fixture.h"

namespace {

class DefinitionEntry : public ::testing::Test, public ParseFixture {
protected:
  Node *global(const char *name) { return globalDefinition(context(), internIdent(context(), name)); }
  std::string globalTree(const char *name) { return printNode(context(), global(name)); }
};

TEST_F(DefinitionEntry, ReplacementOfGlobalDefinitions) {
  // a def by a def: replaced from here on, the old one kept as previous
  EXPECT_EQ(parse("<def f>a</def><f><def f x>b</def><f 1>"),
            "[(def f [] [\"a\"]) (usercall120 f []) (def f [x] [\"b\"]) (usercall120 f [1])]");
  auto *f = reinterpret_cast<Definition *>(global("f"));
  ASSERT_NE(f->previous, nullptr);
  EXPECT_EQ(printNode(context(), f->previous), "(def f [] [\"a\"])");
  EXPECT_EQ(messages(), "");
  // a def by an environment (and the other way round): the old one stays
  EXPECT_EQ(parse("<defenv f>c</defenv><f>"), "[(defenv f [] [\"c\"]) (usercall120 f [])]");
  EXPECT_EQ(parse("<defenv e>c</defenv><def e>d</def><e>x</e>"),
            "[(defenv e [] [\"c\"]) (def e [] [\"d\"]) (usercall120 e [] [\"x\"] close0)]");
  EXPECT_EQ(messages(), "1:2 Tag overwritten by incompatible definition: f | "
                        "1:22 Tag overwritten by incompatible definition: e");
  EXPECT_EQ(globalTree("f"), "(def f [x] [\"b\"])");
}

TEST_F(DefinitionEntry, UsedClassCanNotBeOverwritten) {
  parse("<def c p><inherit>x</def><c 1>");
  EXPECT_EQ(parse("<def c q>y</def><defclass c><inherit></defclass>"), "[(def c [q] [\"y\"]) (class c [] [])]");
  // the def does not replace the used class; a new class replaces it all the same
  EXPECT_EQ(messages(), "1:2 Used class can not be overwritten: c | 1:18 Used class can not be overwritten: c");
  auto *cls = reinterpret_cast<ClassRecord *>(global("c"));
  ASSERT_TRUE(isClass(&cls->header));
  EXPECT_EQ(cls->constructor, nullptr);
  EXPECT_EQ(printNode(context(), cls->previous), "(class c [] [] constructor=(def c [p] [\"x\"]))");
}

TEST_F(DefinitionEntry, ClassForms) {
  // <defclass> with methods; <def name params><inherit> whose body is the constructor's
  EXPECT_EQ(parse("<defclass a><inherit>\n<def m>x</def> <defenv n>y</defenv>\n</defclass>"
                  "<def b p><inherit a>body</def><defenv e><inherit a b>z</defenv>"),
            "[(class a [] [(def m [] [\"x\"]) (defenv n [] [\"y\"])]) "
            "(class b [a] [] constructor=(def b [p] [\"body\"])) "
            "(class e [a b] [] constructor=(defenv e [] [\"z\"]))]");
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(globalTree("a"), "(class a [] [(def m [] [\"x\"]) (defenv n [] [\"y\"])])");
  EXPECT_EQ(globalTree("b"), "(class b [a] [] constructor=(def b [p] [\"body\"]))");
  // <defenv e><inherit a b> has its own constructor, an environment
  EXPECT_EQ(globalTree("e"), "(class e [a b] [] constructor=(defenv e [] [\"z\"]))");
  // in script text white space between the two tags is skipped
  parse("<kvx defclass s; inherit a; def m2; x = 1; /def; /defclass>");
  EXPECT_EQ(globalTree("s"), "(class s [a] [(def m2 [] [(= x 1)])])");
  EXPECT_EQ(messages(), "");
}

TEST_F(DefinitionEntry, ClassFromDefHeadKeepsItsConstructor) {
  // a def named like the class inside it neither replaces the constructor nor becomes a method
  EXPECT_EQ(parse("<def p x><inherit><def p y>inner</def>body</def>"),
            "[(class p [] [] constructor=(def p [x] [\"body\"]))]");
  EXPECT_EQ(messages(), "1:20 Method may not have the same name as the enclosing class.: p");
  EXPECT_EQ(parseAlone("<def q><inherit><def q><inherit"), "[(class q [] [] constructor=(def q [] []))]");
}

TEST_F(DefinitionEntry, DefclassHoldsDefinitionsOnly) {
  parse("<defclass c><inherit> <def m>x</def>text<? 1></defclass>");
  EXPECT_EQ(messages(), "1:47 Defclass must contain Method definitions only.");
}

TEST_F(DefinitionEntry, NestedClassesHaveQualifiedNames) {
  EXPECT_EQ(parse("<defclass a><inherit><defclass b><inherit><def m>x</def></defclass>"
                  "<def c p><inherit>k</def></defclass>"),
            "[(class a [] [(class b global=a.b [] [(def m [] [\"x\"])]) "
            "(class c global=a.c [] [] constructor=(def c [p] [\"k\"]))])]");
  EXPECT_EQ(messages(), "");
  EXPECT_TRUE(isClass(global("a.b")));
  EXPECT_TRUE(isClass(global("a.c")));
  // the plain names carry only the method mark
  EXPECT_EQ(global("b"), nullptr);
  EXPECT_TRUE(isMethodMark(globalEntry(context(), internIdent(context(), "b"))));
}

TEST_F(DefinitionEntry, MethodRegistrationMessages) {
  EXPECT_EQ(parse("<defclass a><inherit><def a>x</def><def m>1</def><def m>2</def><defenv _Init>i</defenv>"
                  "</defclass><defclass b><inherit a><defenv m>3</defenv><def k>4</def></defclass>"),
            "[(class a [] [(def m [] [\"1\"]) (defenv _Init [] [\"i\"])] constructor=(def a [] [\"x\"]) init) "
            "(class b [a] [(def k [] [\"4\"])] constructor=(def a [] [\"x\"]) init)]");
  EXPECT_EQ(messages(), "1:23 Method may not have the same name as the enclosing class.: a | "
                        "1:51 Method already defined: m | 1:123 Overwritten Method not compatible: m");
}

TEST_F(DefinitionEntry, Superclasses) {
  EXPECT_EQ(parse("<def d>x</def><defclass c><inherit d, nowhere></defclass>"),
            "[(def d [] [\"x\"]) (class c [d->Object nowhere->Object] [])]");
  EXPECT_EQ(messages(), "1:36 Not a class: d | 1:39 Superclass not defined: nowhere");
  // a name defined only later is not defined here
  clearMessages();
  parse("<defclass x><inherit later></defclass><defclass later><inherit></defclass>");
  EXPECT_EQ(messages(), "1:22 Superclass not defined: later");
}

TEST_F(DefinitionEntry, MethodsAreTagsInsideTheirClasses) {
  EXPECT_EQ(parse("<defclass a><inherit><def m>x</def><def n><m></def></defclass><m>"
                  "<defclass b><inherit a><def o><m></def></defclass>"),
            "[(class a [] [(def m [] [\"x\"]) (def n [] [(usercall122 m [])])]) \"<m\" \">\" "
            "(class b [a] [(def o [] [(usercall122 m [])])])]");
  // between <c> and </c> the methods of c are tags too
  EXPECT_EQ(parse("<defclass c><inherit><defenv c>[<defbody>]</defenv><def item>i</def></defclass>"
                  "<c><item></c>"),
            "[(class c [] [(def item [] [\"i\"])] constructor=(defenv c [] [\"[\" (defbody) \"]\"])) "
            "(usercall121 c [] [(usercall124 item [])] close0 class=c)]");
}

TEST_F(DefinitionEntry, ConstructorsInitialisersAndTheirCalls) {
  // the constructor and _Init are inherited; every call of a class with an
  // initialiser is hoisted in front of the page, in call order
  EXPECT_EQ(parse("<defclass c><inherit><def _Init>i</def></defclass>"
                  "<def k p><inherit c>y</def><defclass plain><inherit k></defclass>"
                  "<k 1><plain 2><defclass none><inherit></defclass><none>"),
            "[(classinit k) (classinit plain) "
            "(class c [] [(def _Init [] [\"i\"])] init) (class k [c] [] constructor=(def k [p] [\"y\"]) init) "
            "(class plain [k] [] constructor=(def k [p] [\"y\"]) init) "
            "(usercall121 k [1] class=k) (usercall121 plain [2] class=plain) (class none [] []) "
            "(usercall121 none [] [] close0 class=none)]");
  EXPECT_EQ(messages(), "1:166 Constructor not defined: none | 1:171 syntax error | "
                        "1:171 Syntax error, expected tokens: /none | 1:171 token inserted: /none");
}

TEST_F(DefinitionEntry, IdParameter) {
  parse("<def c a ... **id @t b><inherit>x</def><def d **first **second><inherit>y</def>");
  auto *c = reinterpret_cast<ClassRecord *>(global("c"));
  EXPECT_EQ(c->idParamIndex, 2); // ... and @ do not count
  ASSERT_NE(c->idParam, nullptr);
  EXPECT_EQ(reinterpret_cast<ArgNode *>(c->idParam)->name, internIdent(context(), "id"));
  EXPECT_EQ(messages(), "1:47 Duplicate id parameter: second");
}

TEST_F(DefinitionEntry, FunctionCalls) {
  EXPECT_EQ(parse("<? foo(1)><def foo x>f</def><? foo(2)><defenv env>e</defenv><? env()>"
                  "<def k p><inherit>c</def><? k(1)><defclass a><inherit><def m>x</def><def n><? m(1)></def>"
                  "</defclass>"),
            "[(output (call foo [1])) (def foo [x] [\"f\"]) (output (call foo [2])) (defenv env [] [\"e\"]) "
            "(output (call env [])) (class k [] [] constructor=(def k [p] [\"c\"])) (output (call k [1])) "
            "(class a [] [(def m [] [\"x\"]) (def n [] [(output (method m this [1]))])])]");
  // a function defined later is still undefined here; an environment is no function
  EXPECT_EQ(messages(), "1:4 Undefined function: foo | 1:64 Undefined function: env");
}

// A registry of two built-ins for the call checks.
BuiltinSignature testBuiltins(RequestContext &ctx, Ident name) {
  static const int lenRecord = 0, catRecord = 0;
  const char *text = identText(ctx, name);
  if (text && std::string(text) == "len")
    return {reinterpret_cast<const BuiltinRecord *>(&lenRecord), 1, 1};
  if (text && std::string(text) == "cat")
    return {reinterpret_cast<const BuiltinRecord *>(&catRecord), 0, kUnlimitedArguments};
  return {};
}

TEST_F(DefinitionEntry, BuiltinCallChecks) {
  context().definitions->builtin = testBuiltins;
  EXPECT_EQ(parse("<? len(x)><? len(x, y)><? len()><? len(a=1)><? cat(1,2,3,4,5,6,7,8,9,10)>"),
            "[(output (builtin len [x])) (output (builtin len [x y])) (output (builtin len [])) "
            "(output (builtin len [a=1])) (output (builtin cat [1 2 3 4 5 6 7 8 9 10]))]");
  EXPECT_EQ(messages(), "1:14 Too many parameters for function: len | 1:27 Too few parameters for function: len | "
                        "1:36 Keyword parameters not allowed for built in function: len");
}

// The run-time definition table of compiled code: a class `compiled` and a def `done`.
CompiledTag compiledDefinitions(RequestContext &ctx, Ident name) {
  static const int compiledClass = 0, compiledDef = 0;
  const char *text = identText(ctx, name);
  if (text && std::string(text) == "compiled") return {&compiledClass, TKclass, 0, TKdefenv};
  if (text && std::string(text) == "done") return {&compiledDef, TKdef, 0, TKnone};
  return {};
}

TEST_F(DefinitionEntry, CompiledCodeBelowTheTextGivesFunctionsAndSuperclasses) {
  context().definitions->runtimeDefinition = compiledDefinitions;
  EXPECT_EQ(parse("<? done(1)>"), "[(output (call done [1]))]");
  EXPECT_EQ(messages(), "");
  parse("<defclass a><inherit nowhere></defclass>");
  EXPECT_EQ(messages(), "1:22 Superclass not defined: nowhere");
  clearMessages();
  parse("<defclass b><inherit compiled done></defclass>");
  auto *b = reinterpret_cast<ClassRecord *>(global("b"));
  ASSERT_NE(b->supers, nullptr);
  EXPECT_EQ(b->supers->header.kind, TKcompiledsuper);
  EXPECT_EQ(messages(), "1:31 Not a class: done");
}

// ------------------------------------------------------------ editor mode

class EditorParagraphs : public ::testing::Test, public ParseFixture {
protected:
  void SetUp() override {
    ctx->errors->componentLevel = 1;
    parse("<defenv pp><defpara>(<defbody>)</defenv>"
          "<defenv para><defpara>P<defbody></defenv>"
          "<def inline><definpara>i</def>"
          "<defenv trans><deftranspara>t<defbody></defenv>"
          "<defenv box p><inherit><defcontpara>b<defbody></defenv>"
          "<defenv plainbox p><inherit>b<defbody></defenv>");
    clearMessages();
  }
};

TEST_F(EditorParagraphs, RunsOfContentBecomeParagraphCalls) {
  EXPECT_EQ(parse("<box 1> \nfirst<inline> and more\n<para>p</para>  <inline>x</box>"),
            "[(usercall121 box [1] [\" \\n\" (usercall121 pp [] [\"first\" (usercall120 inline []) \" and more\\n\"] "
            "close0 class=pp) (usercall120 para [] [\"p\"] close0) \"  \" (usercall121 pp [] "
            "[(usercall120 inline []) \"x\"] close0 class=pp)] close0 class=box)]");
  // a transparent tag takes the class of its content
  EXPECT_EQ(parse("<box 2><trans><para>q</para></trans><trans>text</trans></box>"),
            "[(usercall121 box [2] [(usercall120 trans [] [(usercall120 para [] [\"q\"] close0)] close0) "
            "(usercall121 pp [] [(usercall120 trans [] [\"text\"] close0)] close0 class=pp)] close0 class=box)]");
  // only classes that hold paragraphs are regrouped
  EXPECT_EQ(parse("<plainbox 3>text</plainbox>"), "[(usercall121 plainbox [3] [\"text\"] close0 class=plainbox)]");
  EXPECT_EQ(messages(), "");
}

TEST_F(EditorParagraphs, OnlyInEditorMode) {
  ctx->errors->componentLevel = 0;
  EXPECT_EQ(parse("<box 1>text</box>"), "[(usercall121 box [1] [\"text\"] close0 class=box)]");
  ctx->definitions->editorSwitch = true;
  EXPECT_EQ(parse("<box 1>text</box>"),
            "[(usercall121 box [1] [(usercall121 pp [] [\"text\"] close0 class=pp)] close0 class=box)]");
}

} // namespace
