// Running hand-written units: printing, control flow, <forin>, <assign>,
// the secure-mode refusals, the evaluation stack's limit and the page run.
#include <gtest/gtest.h>

#include "core/configuration.h"
#include "run_fixture.h"

namespace {

TEST(Print, DefaultDisplayOfEachType) {
  struct Case {
    Value v;
    const char *expected;
  } cases[] = {
      {integerValue(-5), "-5"},
      {integerValue(100000), "100000"},
      {realValue(1.5), "1.500000"},
      {realValue(-0.25), "-0.250000"},
      {booleanValue(true), "true"},
      {booleanValue(false), "false"},
      {nullValue(), ""},
      {errorValue(), ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(runPageOf([&](UnitBuilder &b) { b.constant(c.v).print(); }), c.expected) << describe(c.v);
}

TEST(Print, StringsAreEscapedForTheClientAndRawWithFormatHtml) {
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.string("<a href=\"x\">&</a>").print(); }),
            "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.string("").print().text("|"); }), "|");
  // A string with a NUL byte inside is written whole.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              // The length is given because a string_view made from the literal alone would stop
              // at the NUL.
              b.string(std::string_view("a\0b", 3)).print();
            }),
            std::string("a\0b", 3));
  // The code is the operand byte of PRINT_FORMAT. By the results below, 1 writes the text raw, 2
  // escapes it as HTML and 5 percent-encodes it with lower-case hex digits, while 4 and 6 end the
  // run.
  auto format = [](std::uint8_t code) {
    return runPageOf([code](UnitBuilder &b) {
      b.string("<b>");
      emitByteOp(b.ctx, b.u, Op::PRINT_FORMAT, code);
    });
  };
  EXPECT_EQ(format(1), "<b>");
  EXPECT_EQ(format(2), "&lt;b&gt;");
  EXPECT_EQ(format(5), "%3cb%3e");
  EXPECT_EQ(format(4), "|error: Invalid format specification");
  EXPECT_EQ(format(6), "|error: Invalid format specification");
}

// Each case pushes left, then right, and prints what the operator leaves on the stack. The
// spelling of the zero-divisor error tells whether the Integer or the Real division ran.
TEST(Expressions, ArithmeticAndComparisonThroughTheStack) {
  struct Case {
    Value left;
    char op;
    Value right;
    const char *expected;
  } cases[] = {
      {integerValue(1), '+', realValue(2.5), "3.500000"},
      {integerValue(2147483647), '+', integerValue(1), "-2147483648"},
      {integerValue(-5), '+', integerValue(3), "-2"},
      {integerValue(7), '/', integerValue(2), "3"},
      {integerValue(-7), '%', integerValue(3), "-1"},
      {integerValue(7), '/', integerValue(0), "|error: Division by zero"},
      {realValue(7), '/', integerValue(0), "|error: division by zero"},
      {realValue(7.5), '%', integerValue(2), "1.500000"},
      {realValue(-7.5), '%', realValue(2), "-1.500000"},
      {realValue(7.5), '%', realValue(0), "|error: division by zero"},
      {text("10"), '+', integerValue(5), "105"},
      {text("10"), '-', integerValue(5), "|error: Operator does not work on strings."},
      {nullValue(), 'e', nullValue(), "true"},
      {integerValue(1), 'e', booleanValue(true), "|error: Type error in expression"},
      {text("a"), '<', text("b"), "true"},
  };
  for (const Case &c : cases) {
    std::string got = runPageOf([&](UnitBuilder &b) {
      b.constant(c.left).constant(c.right);
      // Plus has an instruction of its own; the other characters go to BINARY as operator codes,
      // so 'e' asks for equality.
      if (c.op == '+') b.op(Op::PLUS);
      else b.binary(c.op);
      b.print();
    });
    EXPECT_EQ(got, c.expected) << describe(c.left) << " " << c.op << " " << describe(c.right);
  }
}

TEST(Expressions, UnaryOperators) {
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.integer(5).unary(Operator::Negate).print(); }), "-5");
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.op(Op::PUSH_TRUE).unary(Operator::Not).print(); }), "false");
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.string("x").unary(Operator::Negate).print(); }),
            "|error: Unary operator does not work on a string argument.");
}

TEST(Variables, LocalsByNameScopesAndPredefinedVariables) {
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.text("a").var("x").print(); }), "a|error: Undefined variable : x");
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.string("v").assignTo("x").var("x").print(); }), "v");
  // gl, ff, page and se are tuples of their own; gl.x is no local x.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              // A field assignment pushes the value first, then the tuple; PLACE_FIELD turns the
              // tuple into a place, ASSIGN stores and leaves the value on the stack, and POP drops
              // it.
              b.integer(1).var("gl").word(Op::PLACE_FIELD, b.name("x")).op(Op::ASSIGN).op(Op::POP);
              b.integer(2).var("page").word(Op::PLACE_FIELD, b.name("x")).op(Op::ASSIGN).op(Op::POP);
              b.var("gl").field("x").print().var("page").field("x").print().var("x").print();
            }),
            "12|error: Undefined variable : x");
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.var("ff").field("q").print(); }),
            "|error: Undefined tuple field : q");
  // Assigning to a global name makes a local that reads never see.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              b.integer(1).assignTo("gl").integer(2).assignTo("SrvOs");
              b.integer(3).var("gl").word(Op::PLACE_FIELD, b.name("x")).op(Op::ASSIGN).op(Op::POP);
              b.var("gl").field("x").print().var("SrvOs").print();
            }),
            "3LINUX");
  // Predefined server variables are computed by the page driver's hook.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.var("SrvOs").print(); }), "LINUX");
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              // The hook is changed while the unit is being built, in the same request that runs
              // it afterwards. Without a hook SrvDate is an ordinary undefined name.
              interpState(b.ctx).readVariable = nullptr;
              b.var("SrvDate").print();
            }),
            "|error: Undefined variable : SrvDate");
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              interpState(b.ctx).readVariable = [](RequestContext &, Ident, Value &out) {
                out = integerValue(42);
                return true;
              };
              b.var("srvdate").print();
            }),
            "42");
}

TEST(Variables, AssignmentSharesTuplesAndCopiesStrings) {
  // b = a; b.x = 1; a.x is 1 too.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              b.op(Op::PUSH_EMPTY_TUPLE).assignTo("a");
              b.var("a").assignTo("b");
              b.integer(1).var("b").word(Op::PLACE_FIELD, b.name("x")).op(Op::ASSIGN).op(Op::POP);
              b.var("a").field("x").print();
            }),
            "1");
  // The assignment's value stays on the stack: <? y = 3>.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.integer(3).place("y").op(Op::ASSIGN).print().var("y").print(); }),
            "33");
  // t[1] = 9 writes an existing position; t["k"] = 8 adds a field.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              b.op(Op::PUSH_EMPTY_TUPLE).assignTo("t");
              b.integer(5).var("t").string("a").op(Op::PLACE_INDEX).op(Op::ASSIGN).op(Op::POP);
              b.integer(6).var("t").string("b").op(Op::PLACE_INDEX).op(Op::ASSIGN).op(Op::POP);
              // Fields a and b sit at positions 0 and 1, so this replaces the 6 in b, and the two
              // reads print 5 and 9.
              b.integer(9).var("t").integer(1).op(Op::PLACE_INDEX).op(Op::ASSIGN).op(Op::POP);
              b.var("t").field("a").print().var("t").field("b").print();
              b.var("t").string("missing").op(Op::LOAD_INDEX).print().text("|");
              b.integer(1).var("t").integer(2).op(Op::PLACE_INDEX).op(Op::ASSIGN);
            }),
            "59||error: Index out of bounds");
  // The 2 on top of the stack is a plain value, not a place, so there is nothing to store into.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.integer(1).integer(2).op(Op::ASSIGN); }),
            "|error: Wrong left hand side of assignment.");
}

TEST(Variables, ReadOnlyPlaceKeepsItsValue) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  UnitBuilder b(ctx);
  b.string("new").assignTo("x").op(Op::END);
  // The main code run directly, in the page frame, with x read-only.
  Field *field = findOrAddField(ctx, interpState(ctx).pageFrame.locals.tuple, b.name("x"));
  // The field is filled before the run. As x then exists, the run adds no local that could move
  // the fields and leave this pointer dangling.
  field->value = integerValue(7);
  field->value.flags = kReadOnly;
  std::string error;
  try {
    run(ctx, b.u, 0, nullValue());
  } catch (const RequestAborted &) {
    error = loggedError(request.errorLog());
  }
  EXPECT_EQ(error, "Assignment to read only field/variable");
  EXPECT_EQ(describe(field->value), "Integer 7 readOnly");
}

// Locals are read here by slot number, and NAME_SLOT ties a number to a name. Without the
// assignment slot 1 is empty, and the error can say count only because the initialisation part has
// run before the main code.
TEST(Variables, SlotsAreNamedByTheInitialisationPart) {
  auto page = [](bool assignFirst) {
    RequestFixture request;
    UnitBuilder b(request.context());
    b.u.slotCount = 2;
    if (assignFirst) b.integer(4).word(Op::PLACE_SLOT, 1).op(Op::ASSIGN).op(Op::POP);
    b.word(Op::LOAD_SLOT, 1).print().op(Op::END);
    // The part is written behind the END of the main code, so its start is known only now.
    // UnitBuilder's -1 stands for a unit without one.
    b.u.initOffset = static_cast<std::int32_t>(b.here());
    b.text("discarded");
    emitTwoWordOp(b.ctx, b.u, Op::NAME_SLOT, 0, b.name("first"));
    emitTwoWordOp(b.ctx, b.u, Op::NAME_SLOT, 1, b.name("count"));
    b.op(Op::END);
    return runAsPage(request, b.u);
  };
  EXPECT_EQ(page(false), "|error: Undefined variable : count");
  EXPECT_EQ(page(true), "4");
}

TEST(PageRun, RedirectFromTheInitialisationPartSkipsTheMainCode) {
  RequestFixture request;
  UnitBuilder b(request.context());
  b.text("main").op(Op::END);
  b.u.initOffset = static_cast<std::int32_t>(b.here());
  b.op(Op::END);
  // The flag is set before the run, so the initialisation part needs nothing but END; with it set,
  // the text of the main code must not be written.
  request.context().page.redirect = true;
  EXPECT_EQ(runAsPage(request, b.u), "");
}

TEST(ControlFlow, IfElseAndConditions) {
  auto ifElse = [](Value condition) {
    return runPageOf([&](UnitBuilder &b) {
      b.constant(condition);
      // The target is not known yet: jump returns the position of the instruction, and patch later
      // points it at the end of the code written so far.
      std::uint32_t toElse = b.jump(Op::JUMP_IF_FALSE);
      b.text("then");
      std::uint32_t toEnd = b.jump(Op::JUMP);
      // This has to follow the JUMP that closes the then part, or a false condition would land on
      // that jump and skip the else text too.
      b.patch(toElse);
      b.text("else");
      b.patch(toEnd);
      b.text(".");
    });
  };
  EXPECT_EQ(ifElse(booleanValue(true)), "then.");
  EXPECT_EQ(ifElse(booleanValue(false)), "else.");
  EXPECT_EQ(ifElse(integerValue(1)), "|error: Condition did not return true or false");
  EXPECT_EQ(ifElse(nullValue()), "|error: Condition did not return true or false");
}

// i = 0; while (i < n) { <? i> if (i == stop) break; i = i + 1 } "."
std::string countingLoop(int n, int stop) {
  // The loop is laid out as condition, exit jump, body and jump back. A stop of -1 is never
  // reached, because i starts at 0 and only grows.
  return runPageOf([&](UnitBuilder &b) {
    b.integer(0).assignTo("i");
    std::uint32_t top = b.here();
    b.var("i").integer(n).binary('<');
    std::uint32_t exit = b.jump(Op::JUMP_IF_FALSE);
    b.var("i").print();
    b.var("i").integer(stop).binary(Operator::Equal);
    std::uint32_t notStop = b.jump(Op::JUMP_IF_FALSE);
    // BREAK names the loop's exit jump, not the place behind the loop, which is unknown until that
    // jump is patched. The run continues where the jump leads. A target that is no such jump is an
    // Invalid Token.
    b.jumpTo(Op::BREAK, exit);
    b.patch(notStop);
    b.var("i").integer(1).op(Op::PLUS).assignTo("i");
    b.jumpTo(Op::JUMP, top);
    b.patch(exit);
    b.text(".");
  });
}

TEST(ControlFlow, WhileLoopWithBreak) {
  EXPECT_EQ(countingLoop(3, -1), "012.");
  EXPECT_EQ(countingLoop(0, -1), ".");
  EXPECT_EQ(countingLoop(5, 2), "012.");
}

// The jump keeps the left value when it decides and drops it otherwise, so exactly one value is
// there to print. An undefined variable on the right proves whether that side ran.
TEST(ControlFlow, ShortCircuitKeepsTheDecidingOperand) {
  auto shortCircuit = [](Op op, Value left, bool rightUndefined) {
    return runPageOf([&](UnitBuilder &b) {
      b.constant(left);
      std::uint32_t end = b.jump(op);
      if (rightUndefined) b.var("undefined");
      else b.integer(5);
      b.patch(end);
      b.print();
    });
  };
  EXPECT_EQ(shortCircuit(Op::AND_THEN, booleanValue(false), true), "false");
  EXPECT_EQ(shortCircuit(Op::OR_ELSE, booleanValue(true), true), "true");
  // The right operand is the result as it is, even when not a Boolean.
  EXPECT_EQ(shortCircuit(Op::AND_THEN, booleanValue(true), false), "5");
  EXPECT_EQ(shortCircuit(Op::OR_ELSE, booleanValue(false), false), "5");
  EXPECT_EQ(shortCircuit(Op::AND_THEN, booleanValue(true), true), "|error: Undefined variable : undefined");
  EXPECT_EQ(shortCircuit(Op::AND_THEN, integerValue(1), false), "|error: Condition did not return true or false");
}

// At page level the two stop alike; they differ inside a forin body, where BREAK_OUT ends just the
// loop.
TEST(ControlFlow, BreakOutAndReturnEndThePageBody) {
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.text("a").op(Op::BREAK_OUT).text("b"); }), "a");
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { b.text("a").op(Op::RETURN).text("b"); }), "a");
}

// <forin i aggregate> body <forsep> separator </forin> "."
void forin(UnitBuilder &b, const std::function<void()> &aggregate, const std::function<void()> &body,
           std::string_view separator) {
  // The aggregate goes on the stack first, then the place of the loop variable, and begin opens
  // the body. The order after that matters as well: the body with its END, the mark, the
  // separator, then end.
  aggregate();
  b.place("i");
  std::uint32_t at = b.begin(Op::FORIN);
  body();
  b.op(Op::END);
  // The separator starts here. Its offset goes into the word 4 bytes into the FORIN instruction,
  // the same word that the malformed loop further down overwrites.
  b.mark(at, 4);
  b.text(separator);
  b.end(at);
  b.text(".");
}

// A tuple of n positional fields in variable t.
void tupleOf(UnitBuilder &b, int n) {
  b.op(Op::PUSH_EMPTY_TUPLE).assignTo("t");
  // Field k is named by a letter from 'a' on and holds k * 10, so t[2] is c with 20. Letters allow
  // n up to 26.
  for (int k = 0; k < n; ++k) {
    b.integer(k * 10).var("t").string(std::string(1, static_cast<char>('a' + k)));
    b.op(Op::PLACE_INDEX).op(Op::ASSIGN).op(Op::POP);
  }
}

// With three fields i runs over 0, 1 and 2, and t[i] gives 0, 10 and 20. An empty tuple or string
// runs no round.
TEST(Forin, TuplesAndStringsGiveThePositions) {
  auto overTuple = [](int n) {
    return runPageOf([n](UnitBuilder &b) {
      tupleOf(b, n);
      forin(b, [&] { b.var("t"); }, [&] { b.var("i").print().text("=").var("t").var("i").op(Op::LOAD_INDEX).print(); },
            ", ");
    });
  };
  EXPECT_EQ(overTuple(3), "0=0, 1=10, 2=20.");
  EXPECT_EQ(overTuple(0), ".");
  auto overString = [](std::string_view s) {
    return runPageOf([s](UnitBuilder &b) {
      forin(b, [&] { b.string(s); }, [&] { b.var("i").print(); }, "-");
    });
  };
  EXPECT_EQ(overString("abc"), "0-1-2.");
  EXPECT_EQ(overString(""), ".");
  EXPECT_EQ(runPageOf([](UnitBuilder &b) { forin(b, [&] { b.integer(3); }, [] {}, ""); }),
            "|error: forin aggregate must denote a tuple or string");
}

TEST(Forin, ALoopVariableThatHoldsAValue) {
  // Allowed over a tuple (the old value goes), refused over a string.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              tupleOf(b, 2);
              b.string("old").assignTo("i");
              forin(b, [&] { b.var("t"); }, [&] { b.var("i").print(); }, "");
            }),
            "01.");
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              b.string("old").assignTo("i");
              forin(b, [&] { b.string("ab"); }, [&] { b.var("i").print(); }, "");
            }),
            "|error: Forin variable already used as local variable");
}

TEST(Forin, TheLoopKeepsItsTupleWhenItsVariableLetsGo) {
  // The body gives t another value, and the loop variable is t itself: the
  // loop still runs over the tuple it began with (the memory of a released
  // tuple would be used again).
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              tupleOf(b, 3);
              forin(b, [&] { b.var("t"); }, [&] { b.var("i").print(); b.integer(7).assignTo("t"); }, "");
            }),
            "012.");
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              tupleOf(b, 2);
              b.var("t");
              b.place("t");
              std::uint32_t at = b.begin(Op::FORIN);
              b.var("t").print();
              b.op(Op::END);
              b.mark(at, 4);
              b.end(at);
            }),
            "01");
}

TEST(Forin, BreakEndsTheLoopAndReturnTravelsOn) {
  auto stopAt = [](Op stop) {
    // Both stop in round 1, before the next separator. BREAK_OUT is used up by the loop, so the
    // closing dot and the word after follow; RETURN passes through it and ends the page.
    return runPageOf([stop](UnitBuilder &b) {
      tupleOf(b, 4);
      forin(b, [&] { b.var("t"); },
            [&] {
              b.var("i").print();
              b.var("i").integer(1).binary(Operator::Equal);
              std::uint32_t skip = b.jump(Op::JUMP_IF_FALSE);
              b.op(stop);
              b.patch(skip);
            },
            ",");
      b.text("after");
    });
  };
  EXPECT_EQ(stopAt(Op::BREAK_OUT), "0,1.after");
  EXPECT_EQ(stopAt(Op::RETURN), "0,1");
}

TEST(Forin, FieldsAddedByTheBodyExtendTheLoop) {
  // Each round appends while the tuple has fewer than 5 fields.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              tupleOf(b, 1);
              forin(b, [&] { b.var("t"); },
                    [&] {
                      b.var("i").print();
                      // Rounds 0 to 3 append one field each, so the tuple grows from 1 to 5 and
                      // round 4 adds nothing. The loop must look at the field count again in each
                      // round.
                      b.var("i").integer(4).binary('<');
                      std::uint32_t skip = b.jump(Op::JUMP_IF_FALSE);
                      // The key is built from left to right: 0 + 1 is the Integer 1, and 1 + "k"
                      // is the string 1k. A new string key adds a field, whereas the Integer 1
                      // would be out of bounds.
                      b.integer(0).var("t").var("i").integer(1).op(Op::PLUS).string("k").op(Op::PLUS);
                      b.op(Op::PLACE_INDEX).op(Op::ASSIGN).op(Op::POP);
                      b.patch(skip);
                    },
                    "");
            }),
            "01234.");
}

TEST(Forin, LoopVariableStaysRightWhenTheBodyAddsLocals) {
  // By name, new locals made in the body move the fields of the locals
  // tuple; the loop variable must still receive every position.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              tupleOf(b, 3);
              forin(b, [&] { b.var("t"); },
                    [&] {
                      b.var("i").print();
                      for (const char *n : {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8"})
                        b.var("i").assignTo(n);
                    },
                    "");
            }),
            "012.");
}

TEST(AssignText, TheBodysOutputBecomesAString) {
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              // Until end, output is collected instead of sent, and the result is left on the
              // stack for assignTo.
              std::uint32_t at = b.begin(Op::ASSIGN_TEXT);
              b.text("a<").integer(1).print().string("<b>").print();
              b.end(at);
              b.assignTo("x");
              b.text("[").var("x").print().text("]");
            }),
            "[a&lt;1&lt;b&gt;]"); // collected raw, escaped when printed
  // A body that writes nothing gives Null.
  EXPECT_EQ(runPageOf([](UnitBuilder &b) {
              std::uint32_t at = b.begin(Op::ASSIGN_TEXT);
              b.end(at);
              // The comparison tells Null from an empty string: a string beside Null would end the
              // run as a type error.
              b.op(Op::PUSH_NULL).binary(Operator::Equal).print();
            }),
            "true");
}

TEST(SecureMode, ShellAndWritefileAreRefused) {
  // A null secure leaves the option unset, and that already means refused; the shell tag gets
  // through here after off.
  auto tag = [](Op op, const char *secure) {
    RequestFixture request;
    if (secure) setOptionFromText(request.config, Option::Secure, secure);
    UnitBuilder b(request.context());
    if (op == Op::WRITEFILE) b.string("out.txt");
    // The body would fail if it ran: the refusal comes first.
    std::uint32_t at = b.begin(op);
    b.var("undefined").print();
    b.end(at);
    b.op(Op::END);
    return runAsPage(request, b.u);
  };
  EXPECT_EQ(tag(Op::SHELL, nullptr), "|error: Shell Tag not allowed in secure mode");
  EXPECT_EQ(tag(Op::SHELL, "on"), "|error: Shell Tag not allowed in secure mode");
  EXPECT_EQ(tag(Op::WRITEFILE, nullptr), "|error: WriteFile Tag not allowed in secure mode");
  EXPECT_EQ(tag(Op::WRITEFILE, "1"), "|error: WriteFile Tag not allowed in secure mode");
  // Off: the tag runs, and its body with it.
  EXPECT_EQ(tag(Op::SHELL, "off"), "|error: Undefined variable : undefined");
}

// All n values lie on the stack before the first PLUS, and n - 1 additions leave one to print. For
// 998 the sum of 0 to 997 is 497503; the 999th push goes over the limit.
TEST(EvalStack, NineHundredNinetyEightValuesFit) {
  auto pushes = [](int n) {
    return runPageOf([n](UnitBuilder &b) {
      for (int k = 0; k < n; ++k) b.integer(k);
      for (int k = 1; k < n; ++k) b.op(Op::PLUS);
      b.print();
    });
  };
  EXPECT_EQ(pushes(998), std::to_string(997 * 998 / 2));
  EXPECT_EQ(pushes(999), "|error: Expression too complex (stack overflow)");
}

TEST(Errors, CarryThePositionOfTheFailingInstruction) {
  RequestFixture request;
  UnitBuilder b(request.context());
  // Errors name the file registered here with line and column. Units without positions, as in the
  // other tests, report the bare message.
  std::uint16_t file = registerSource(b.ctx, "page.kvx", nullptr);
  // Instructions start at even offsets, so a position noted after code of odd length has to be
  // moved up by one: 5 becomes 6.
  auto at = [&](std::uint16_t line) { addPosition(b.ctx, b.u, b.here() + b.here() % 2, {line, 4, file}); };
  at(1);
  b.text("a");
  at(2);
  b.integer(1);
  at(3);
  b.integer(0).binary('/').print();
  b.op(Op::END);
  EXPECT_EQ(runAsPage(request, b.u), "a|error: in page.kvx 3/4 Division by zero");

  // Inside a nested body the body's own instruction counts.
  RequestFixture second;
  UnitBuilder c(second.context());
  file = registerSource(c.ctx, "page.kvx", nullptr);
  std::uint32_t body2 = c.begin(Op::ASSIGN_TEXT);
  addPosition(c.ctx, c.u, c.here() + c.here() % 2, {5, 2, file});
  c.var("nowhere");
  c.end(body2);
  c.op(Op::END);
  EXPECT_EQ(runAsPage(second, c.u), "|error: in page.kvx 5/2 Undefined variable : nowhere");
}

// Each unit breaks a rule the interpreter relies on, such as targets inside the code, operands on
// the stack or slots below slotCount. The run must end in Invalid Token rather than read or jump
// outside those bounds.
TEST(Errors, MalformedCodeIsAnInvalidToken) {
  struct Case {
    const char *what;
    std::function<void(UnitBuilder &)> build;
  } cases[] = {
      {"opcode without instruction", [](UnitBuilder &b) { b.u.code[b.u.length++] = 3; }},
      {"index call", [](UnitBuilder &b) { emitCall(b.ctx, b.u, Op::CALL_INDEX, 0, 0, nullptr, b.pos); }},
      {"pop of an empty stack", [](UnitBuilder &b) { b.op(Op::POP); }},
      {"operator without operands", [](UnitBuilder &b) { b.integer(1).op(Op::PLUS); }},
      {"jump before the code", [](UnitBuilder &b) { b.jumpTo(Op::JUMP, 0); b.u.code[b.u.length - 2] = 0x80; }},
      {"jump past the end",
       [](UnitBuilder &b) {
         std::uint32_t at = b.jump(Op::JUMP);
         // The word 2 bytes into the instruction holds where it leads; 0x7000 is 28672, far beyond
         // these few bytes.
         writeU16(b.u.code + at + 2, 0x7000);
       }},
      {"break to no loop jump",
       [](UnitBuilder &b) {
         std::uint32_t target = b.here();
         b.op(Op::PUSH_NULL);
         b.jumpTo(Op::BREAK, target);
       }},
      {"slot beyond the locals", [](UnitBuilder &b) { b.word(Op::LOAD_SLOT, 3); }},
      {"forin body beyond the code",
       [](UnitBuilder &b) {
         b.string("ab").place("i");
         std::uint32_t at = b.begin(Op::FORIN);
         writeU16(b.u.code + at + 2, 0x7000);
         writeU16(b.u.code + at + 4, 0x10);
       }},
  };
  // runPageOf adds END after each unit, so a missing END is not what makes these cases fail.
  for (const Case &c : cases)
    EXPECT_EQ(runPageOf([&](UnitBuilder &b) { c.build(b); }), "|error: Invalid Token") << c.what;
  // A body without END runs off the end of the code.
  RequestFixture request;
  // Built without runPageOf, which would append the missing END. The text runs first, so x is sent
  // before the error.
  UnitBuilder b(request.context());
  b.text("x");
  EXPECT_EQ(runAsPage(request, b.u), "x|error: Invalid Token");
}

} // namespace
