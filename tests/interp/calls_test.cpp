// Calls compiled and run as pages: procedures and environments, argument
// binding, output parameters, objects, <defbody> and body closures.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "codegen/generator.h"
#include "core/configuration.h"
#include "core/pool.h"
#include "frontend/definitions.h"
#include "run_fixture.h"
#include "support/parse_fixture.h"

namespace {

// Compiles and runs a page; `prepare` may set options or limits first.
template <class Prepare> std::string runWith(std::string_view page, Prepare prepare) {
  ParseFixture fixture;
  prepare(fixture);
  fixture.parse(page);
  std::string messages = fixture.messages();
  if (!messages.empty()) return "compile: " + messages;
  CodeUnit *unit = compileUnit(fixture.context(), fixture.tree, false);
  return runAsPage(fixture, *unit);
}
std::string run(std::string_view page) {
  return runWith(page, [](ParseFixture &) {});
}

struct Case {
  const char *page;
  const char *expected;
};

template <std::size_t N> void expectAll(const Case (&cases)[N]) {
  for (const Case &c : cases) EXPECT_EQ(run(c.page), c.expected) << c.page;
}

// The error part of a run's outcome: the message without its position.
std::string errorOf(const std::string &outcome) {
  std::size_t at = outcome.find("|error: ");
  if (at == std::string::npos) return "no error: " + outcome;
  std::string e = outcome.substr(at + 8);
  // "in ** DYNAMIC TEXT ** line/column message"
  std::size_t source = e.find(" ** ", 3);
  if (e.rfind("in ** ", 0) == 0 && source != std::string::npos) e = e.substr(e.find(' ', source + 4) + 1);
  return e;
}

struct ErrorCase {
  std::string page;
  const char *error;
};

template <std::size_t N> void expectErrors(const ErrorCase (&cases)[N]) {
  for (const ErrorCase &c : cases) EXPECT_EQ(errorOf(run(c.page)), c.error) << c.page;
}

// A class A with a constructor, _Init, and methods; B inherits all of it
// and overrides show.
constexpr char kClasses[] =
    "<def A v><inherit><let this.v = v>"
    "<def _Init><let page.log = \"init\"></def>"
    "<def show>[<? this.v>]</def><def get><return this.v></def></def>"
    "<defclass B><inherit A><def show>{<? this.v>}</def></defclass>";

std::string withClasses(const std::string &page) { return std::string(kClasses) + page; }

TEST(Calls, BindingArguments) {
  const Case cases[] = {
      {"<def p a b><? a>-<? b></def><p 1 2>.<p b=3 a=4>", "1-2.4-3"},
      {"<def f x><return x * 2></def><? f(21)>", "42"},
      {"<def p x=5><? x></def><p>,<p 6>", "5,6"},
      // An undefined variable named like a parameter passes its own name.
      {"<def p checked><? checked></def><p checked>", "checked"},
      {"<def p ...><? a>,<? b></def><p a=1 b=2>", "1,2"},
      {"<def p a ...><? a></def><p 1 2 3>", "1"},
      // Parameters behind @t are fields of the tuple t; defaults land there too.
      {"<def p a @t b c><? t.b>,<? t.c></def><p 1 2 c=3>", "2,3"},
      {"<def p @t a=3><? t.a></def><p>", "3"},
      {"<def p @this a b><? this.a>,<? this.b></def><p 1 2>", "1,2"},
      // Arguments are values: the callee's assignments stay in the callee.
      {"<def p a><let a = 2></def><let x = 1><p x><? x>", "1"},
      // A parameter grown in place leaves the caller's string as it was.
      {"<def f a><let a = a + \"!\"><return a></def><let s = \"x\"><? f(s)><? s><? f(s + \"y\")>", "x!xxy!"},
  };
  expectAll(cases);
}

TEST(Calls, BindingErrors) {
  const ErrorCase cases[] = {
      {"<def p a b><? a></def><p 1 2 3>", "Too many positional parameters passed"}, // the log line ends at the text,
      {"<def p><? 1></def><p 5>", "Tag does not expect any positional parameters"},
      {"<def p a><? a></def><p a=1 a=2>", "Parameter passed twice : a"},
      {"<def p a><? a></def><p 1 a=2>", "Parameter passed twice : a"},
      {"<def p a><? a></def><p zz=1>", "Invalid (unknown) parameter passed : zz"},
      {"<def p><? 1></def><p zz=1>", "Invalid (unknown) parameter passed : zz"},
      {"<def p x><? x></def><p>", "Missing Parameter : x"},
      {"<def p a><? a></def><p nothere>", "Undefined variable or tuple field passed as parameter"},
      {"<def p a><? a></def><let t = emptytuple><p t.none>", "Undefined variable or tuple field passed as parameter"},
      {"<def f><let x = 1></def><? f()>", "Function did not return a value"},
      {"<def f><return></def><? f()>", "Function did not return a value"},
  };
  expectErrors(cases);
}

TEST(Calls, UnknownNamesPassWithCompat) {
  auto compat = [](ParseFixture &f) { setOptionFromText(f.config, Option::Compat, "1"); };
  EXPECT_EQ(runWith("<def p>ok</def><p zz=1>", compat), "ok");
  // Only a procedure without parameters is lenient.
  EXPECT_EQ(errorOf(runWith("<def p a>ok</def><p a=1 zz=1>", compat)), "Invalid (unknown) parameter passed : zz");
}

TEST(Calls, HundredTwentyArguments) {
  std::string params, args;
  for (int i = 1; i <= 120; ++i) {
    params += " a" + std::to_string(i);
    args += " " + std::to_string(i);
  }
  EXPECT_EQ(run("<def p" + params + "><? a1>-<? a60>-<? a120></def><p" + args + ">"), "1-60-120");
  EXPECT_EQ(run("<def p ...><? a120></def><p" + params.substr(0, 0) + " a120=7" + ">"), "7");
}

TEST(Calls, OutputParameters) {
  const Case cases[] = {
      {"<def p *r><let r = 9></def><p q><? q>", "9"},
      {"<def p *r><let r = 9></def><let t = emptytuple><p t.x><? t.x>", "9"},
      {"<def p *r><let r = 9></def><let t = emptytuple><let t.x = 1><p t.x><? t.x>", "9"},
      {"<def p *r><let r = 9></def><let t = emptytuple><p t[\"k\"]><? t.k>", "9"},
      {"<def p *a *b><let a = 1><let b = a + 1></def><p x y><? x><? y>", "12"},
      // The caller's variables may grow meanwhile: the place is found again.
      {"<def p *r><let r = 9></def><let t = emptytuple><let t.a = 0><p t.a><? t.a>", "9"},
      // The callee lets go of the tuple that holds the place: it is written
      // all the same, and nothing else sees it.
      {"<def p *r><let gl.t = 0><let r = 9></def><let gl.t = emptytuple><p gl.t.x><? gl.t>", "0"},
  };
  expectAll(cases);
  std::string many, names;
  for (int i = 1; i <= 11; ++i) {
    many += " *o" + std::to_string(i);
    names += " v" + std::to_string(i);
  }
  const ErrorCase errors[] = {
      {"<def p *r></def><p q>", "Output Parameter not calculated"},
      {"<def p *r><let r = 9></def><p 5>", "Output Parameter can not be assigned"},
  };
  expectErrors(errors);
  EXPECT_EQ(errorOf(run("<def p" + many + "></def><p" + names + ">")), "Too many output parameters (must be <= 10)");
}

TEST(Calls, Environments) {
  const Case cases[] = {
      {"<defenv e><b><defbody></b></defenv><let x = 5><e>x=<? x></e>", "<b>x=5</b>"},
      // The body runs in the caller's variables, each time.
      {"<defenv e><defbody>|<defbody></defenv><let n = 1><e><? n><let n = n + 1></e>.<? n>", "1|2.3"},
      // <break> in the body ends the environment, not the loop around it.
      {"<defenv e><defbody>after</defenv><let i = 0><while i < 2><let i = i + 1><e>[<break>]</e></while>.",
       "[[."},
      // <return> in the body returns from the procedure that wrote it.
      {"<defenv e><defbody>no</defenv><def f><e><return 7></e><return 0></def><? f()>", "7"},
      // An environment passing its own caller's body on.
      {"<defenv inner><defbody></defenv><defenv outer><inner>(<defbody>)</inner></defenv><outer>x</outer>", "(x)"},
  };
  expectAll(cases);
  const ErrorCase errors[] = {
      {"<def p><defbody></def><p>", "Defbody not allowed in this context."},
      {"<let f = defbody>", "defbody outside defenv"},
      {"<defenv e><defbody 5></defenv><e>x</e>", "Parameter of defbody must evaluate to a closure"},
      {withClasses("<let a = A(3)><callenv a.show()>x</callenv>"), "Define called by an environment."},
  };
  expectErrors(errors);
}

TEST(Calls, BodyClosures) {
  const Case cases[] = {
      {"<defenv e><let c = defbody><defbody c></defenv><e>in</e>", "in"},
      // A closure handed to another procedure runs with the object of the
      // environment's caller.
      {"<def run1 c><defbody c></def><defenv wrap><let c = defbody><run1 c=c><run1 c=c></defenv>"
       "<def O><inherit><let this.nm = \"o\"><wrap><? this.nm></wrap></def><O>",
       "oo"},
  };
  expectAll(cases);
  std::string locals;
  for (int i = 0; i < 50; ++i) locals += "<let v" + std::to_string(i) + " = 0>";
  EXPECT_EQ(errorOf(run("<defenv e>" + locals + "<let c = defbody></defenv><e>x</e>")),
            "Restriction: Closure body uses more than 50 local variables");
  // A closure read back from a session has no code.
  auto sessionClosure = [](ParseFixture &f) {
    Field *c = findOrAddField(f.context(), interpState(f.context()).globalScope.tuple,
                              internIdent(f.context(), "c"));
    c->value = closureValue(nullptr, 0);
  };
  EXPECT_EQ(errorOf(runWith("<defenv e><defbody gl.c></defenv><e>x</e>", sessionClosure)),
            "Closure must not be passed thru session mode.");
}

TEST(Calls, ObjectsAndMethods) {
  const Case cases[] = {
      {"<let a = A(3)><? a.v><let a.show()><? a.get()>", "3[3]3"},
      // B inherits A's constructor and _Init (run by the initialisation part
      // before the page) and overrides show.
      {"<B 5><? page.log><let b = B(6)><let b.show()><? b.get()>", "init{6}6"},
      {"<A 4>.", "."},
  };
  for (const Case &c : cases) EXPECT_EQ(run(withClasses(c.page)), c.expected) << c.page;
  const ErrorCase errors[] = {
      {"<let z = 5><? z.get()>", "The method call must be applied to an object"},
      {"<let a = A(1)><? a.nothing()>", "Object does not have a method named nothing"},
      {"<let t = emptytuple><let t.show()>", "Object does not have a method named show"},
  };
  for (const ErrorCase &c : errors) EXPECT_EQ(errorOf(run(withClasses(c.page))), c.error) << c.page;
  EXPECT_EQ(errorOf(run("<def A><inherit><defclass N><inherit></defclass></def><let a = A()><? a.N()>")),
            "Class called as method does not have a constuctor.");
}

TEST(Calls, ObjectIds) {
  const Case cases[] = {
      // The same String id within a request is the same object.
      {"<def A **id v><inherit><let this.v = v></def><let x = A(\"k\", 1)><let y = A(\"k\", 2)>"
       "<? x.v>,<? y.v>,<? x == y>,<? page.k.v>",
       "2,2,true,2"},
      // An undefined id argument receives the new object.
      {"<def A **id v><inherit><let this.n = v></def><A q 1><? q.n>", "1"},
      // A tuple becomes the object itself.
      {"<def A **id v><inherit><let this.n = v></def><let t = emptytuple><A t 4><? t.n>", "4"},
      // The id goes on to the **id parameter.
      {"<def A **id><inherit><let this.i = id></def><let a = A(\"z\")><? a.i>", "z"},
  };
  expectAll(cases);
  EXPECT_EQ(errorOf(run("<def A **id v><inherit><let this.n = 1></def><let x = A(5, 1)>")),
            "Invalid type of id parameter");
}

TEST(Calls, ParentAndCreator) {
  // I is a class nested in O; m is a method of I called on the same object.
  const char *page = "<def O><inherit><let this.nm = \"o\">"
                     "<def I><inherit><let this.nm = \"i\"><def m>(<? parent.nm>,<? creator.nm>)</def>"
                     "<? parent.nm>,<? creator.nm><let this.m()></def><I></def><O>";
  EXPECT_EQ(run(page), "o,o(o,o)");
  EXPECT_EQ(run("<def O><inherit><? creator></def><O>"), "");
}

TEST(Calls, RunawayRecursionEndsAtTheMemoryLimit) {
  auto smallLimit = [](ParseFixture &f) { setPoolLimit(f.context(), 256 * 1024); };
  std::string outcome = runWith("<def r><r></def>before<r>", smallLimit);
  EXPECT_NE(outcome.find("before"), std::string::npos);
  EXPECT_NE(outcome.find("Memory limit exeeded"), std::string::npos) << outcome;
  // The same in an expression, where each level also keeps its argument
  // on the evaluation stack.
  outcome = runWith("<def r n><return r(n + 1)></def><? r(1)>", smallLimit);
  EXPECT_NE(outcome.find("Memory limit exeeded"), std::string::npos) << outcome;
  // Without a small limit the evaluation stack fills up first, also where
  // the arguments are slots pushed by the run loop's own steps.
  EXPECT_EQ(errorOf(run("<def r n><return r(n + 1)></def><? r(1)>")), "Expression too complex (stack overflow)");
  EXPECT_EQ(errorOf(run("<def r n><let m = n + 1><return r(m)></def><? r(1)>")),
            "Expression too complex (stack overflow)");
}

TEST(Calls, TuplesAreUsedAgainOnceTheirLastHolderLetsGo) {
  // 300 trees of 127 tuples, some 13 KB each and 4 MB in all: each goes
  // when the next takes its variable, or when the call that made it ends.
  const char *page = "<kvx\n"
                     "def tree d; if 0 < d; let t = emptytuple; ArAppend(t, tree(d - 1), tree(d - 1)); return t; /if;\n"
                     "  return emptytuple; /def;\n"
                     "def count t; if len(t) == 0; return 1; /if; return 1 + count(t[0]) + count(t[1]); /def;\n"
                     "let sum = 0;\n"
                     "for i = 1, i <= 300, i = i + 1; let x = tree(6); let sum = sum + count(tree(6)); /for;\n"
                     "? count(x) + \" \" + sum;\n"
                     ">//";
  auto smallLimit = [](ParseFixture &f) { setPoolLimit(f.context(), 256 * 1024); };
  EXPECT_EQ(runWith(page, smallLimit), "127 38100");
}

// The run-time definition table answers the front end for code already
// compiled; a method does not hide a top-level definition of its name.
TEST(Calls, DefinitionTableOfInstalledCode) {
  ParseFixture fixture;
  RequestContext &ctx = fixture.context();
  fixture.parse("<def show>top</def>" + std::string(kClasses) + "<show>");
  CodeUnit *unit = compileUnit(ctx, fixture.tree, false);
  EXPECT_EQ(runAsPage(fixture, *unit), "top");

  const DefinitionState &defs = *ctx.definitions;
  CompiledTag cls = defs.runtimeDefinition(ctx, internIdent(ctx, "B"));
  EXPECT_EQ(cls.kind, TKclass);
  EXPECT_EQ(cls.constructorKind, TKdef);
  EXPECT_EQ(defs.runtimeDefinition(ctx, internIdent(ctx, "show")).kind, TKdef);
  EXPECT_EQ(defs.compiledMember(ctx, cls.handle, internIdent(ctx, "get")).kind, TKdef);
  EXPECT_EQ(defs.compiledMember(ctx, cls.handle, internIdent(ctx, "B")).handle, nullptr);
  EXPECT_EQ(defs.compiledMember(ctx, cls.handle, internIdent(ctx, "nothing")).handle, nullptr);
  EXPECT_EQ(defs.runtimeDefinition(ctx, internIdent(ctx, "nothing")).handle, nullptr);
}

// PUSH_LOCALS gives a copy one level deep: new variables stay out of the
// frame, shared tuples stay shared.
TEST(Calls, LocalsCopy) {
  std::string out = runPageOf([](UnitBuilder &b) {
    b.op(Op::PUSH_EMPTY_TUPLE).assignTo("t");
    b.integer(1).assignTo("x");
    b.op(Op::PUSH_LOCALS).assignTo("l");
    b.integer(2).var("l").word(Op::PLACE_FIELD, b.name("x")).op(Op::ASSIGN).op(Op::POP);
    b.integer(3).var("l").field("t").word(Op::PLACE_FIELD, b.name("y")).op(Op::ASSIGN).op(Op::POP);
    b.var("x").print().text(",").var("t").field("y").print();
  });
  EXPECT_EQ(out, "1,3");
}

// A damaged unit whose class inherits itself a thousand times: looking for
// _Init gives up rather than searching without end, and the class without
// _Init is skipped.
TEST(Calls, SelfInheritanceInDamagedCode) {
  std::string out = runPageOf([](UnitBuilder &b) {
    Ident s = b.name("S");
    emitCall(b.ctx, b.u, Op::CLASS_INIT, 0, s, nullptr, b.pos);
    b.text("ok").op(Op::END);
    std::vector<Ident> inherited(1000, s);
    ::ClassHeader header{s, 0, s, 0, kNoIdent, inherited.data(), static_cast<std::uint16_t>(inherited.size())};
    b.u.firstDefinition = static_cast<std::int32_t>(emitClassHeader(b.ctx, b.u, header));
  });
  EXPECT_EQ(out, "ok");
}

// Call instructions whose callee cannot be found, written by hand since
// the compiler refuses most of them.
TEST(Calls, CalleeNotFound) {
  struct OpCase {
    Op op;
    const char *outcome;
  };
  const OpCase cases[] = {
      {Op::CALL, "|error: Called function not found."},
      {Op::CALL_TAG, "|error: Called function not found"},
      {Op::CALL_TAG_CLASS, "|error: Called class not found"},
      {Op::CALL_TAG_METHOD, "|error: Called method not found"},
      {Op::CALL_TAG_OUTER, "|error: Called method not found"},
      {Op::CALL_TAG_SUBCLASS, "|error: Subclass not found"},
      {Op::CLASS_INIT, "|error: Called class not found"},
      {Op::CALL_TAG_MEMBER, "a.b"}, // no such class: nothing happens
      {Op::CALL_INDEX, "a|error: Invalid Token"},
  };
  for (const OpCase &c : cases) {
    std::string out = runPageOf([&](UnitBuilder &b) {
      b.text("a");
      if (c.op == Op::CALL_INDEX) b.integer(1).integer(2);
      b.line(1);
      emitCall(b.ctx, b.u, c.op, 0, b.name("nowhere"), nullptr, b.pos);
      b.text(".b");
    });
    if (c.op != Op::CALL_TAG_MEMBER && c.op != Op::CALL_INDEX) out = out.substr(1);
    EXPECT_EQ(out, c.outcome) << static_cast<int>(c.op);
  }
}

} // namespace
