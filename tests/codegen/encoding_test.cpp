// Writing instructions: the encodings at their edges, alignment, the limits
// that end a compilation, headers, the position table and the stack.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "codegen/code_unit.h"
#include "codegen/code_writer.h"
#include "codegen/eval_stack.h"
#include "codegen/headers.h"
#include "codegen/instruction.h"
#include "core/abort.h"
#include "support/request_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Stands for the fill byte in the expected byte lists below. It appears where an instruction was
// moved to an even offset and where a call leaves bytes unwritten.
constexpr std::uint8_t F = kFillByte;

class Encoding : public ::testing::Test, public RequestFixture {
protected:
  // A reference cannot be bound again, so an assignment to unit in the tests copies a new unit's
  // fields over this object. That is how a loop over cases starts each time from an empty unit.
  CodeUnit &unit = *newCodeUnit(context());

  // Stops at length, since the buffer behind it is larger and holds spare bytes.
  Bytes code() const { return Bytes(unit.code, unit.code + unit.length); }
  // The instructions of the unit as (opcode, length), alignment fill left out.
  std::vector<std::pair<Op, std::uint32_t>> instructions() const {
    // Walks from offset 0 and advances by each decoded length, so a single wrong length makes the
    // following instructions fail or come out wrong.
    std::vector<std::pair<Op, std::uint32_t>> out;
    for (std::uint32_t at = 0; at < unit.length;) {
      Instruction ins;
      if (!decodeInstruction(unit.code, unit.length, at, ins)) {
        // The ASSERT macros can be used only in functions returning void, so the failure is
        // recorded here and the walk is left by hand. What was decoded up to this point is still
        // returned for comparison.
        ADD_FAILURE() << "no instruction at " << at;
        break;
      }
      if (ins.layout != Layout::Pad) out.emplace_back(ins.op, ins.length);
      at += ins.length;
    }
    return out;
  }
  // Runs `compile` expecting it to end the request with `message`.
  template <class F> void expectFatal(F compile, const std::string &message) {
    // The request ends by an exception, so the compilation is left half done. Each test using this
    // helper makes it its last step and does not look at the unit afterwards.
    EXPECT_THROW(compile(), RequestAborted);
    EXPECT_NE(errorLog().find(message), std::string::npos) << errorLog();
  }
};

// One signed byte covers -128 to 127, two bytes cover -32768 to 32767, and the rest takes four.
// The wide forms put the opcode at an even offset and the operand two bytes behind it, low byte
// first: -129 is 0xff7f and appears as 0x7f, 0xff.
TEST_F(Encoding, IntegersTakeTheShortestFormAndWideOnesStartEven) {
  struct Case {
    std::int32_t value;
    Bytes bytes; // behind a one-byte POP, so aligned forms show their fill byte
  } cases[] = {
      {-128, {80, 217, 0x80}},
      {127, {80, 217, 0x7f}},
      {-129, {80, F, 218, F, 0x7f, 0xff}},
      {128, {80, F, 218, F, 0x80, 0x00}},
      {-32768, {80, F, 218, F, 0x00, 0x80}},
      {32767, {80, F, 218, F, 0xff, 0x7f}},
      {32768, {80, F, 238, F, 0x00, 0x80, 0x00, 0x00}},
      {-32769, {80, F, 238, F, 0xff, 0x7f, 0xff, 0xff}},
      {INT32_MIN, {80, F, 238, F, 0x00, 0x00, 0x00, 0x80}},
      {INT32_MAX, {80, F, 238, F, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const Case &c : cases) {
    // A new unit per case puts POP at offset 0 again, so an aligned instruction has to skip offset
    // 1.
    CodeUnit &u = *newCodeUnit(context());
    emitOp(context(), u, Op::POP);
    emitInteger(context(), u, c.value);
    EXPECT_EQ(Bytes(u.code, u.code + u.length), c.bytes) << c.value;
  }
}

// A short string costs its text plus 2 bytes, so ten characters take 12. A long one costs its text
// plus 6, so 32761 characters fill the limit of 32767. One character more leaves a second piece of
// 1 + 6 = 7 bytes, and a PLUS joins the two values at run time.
TEST_F(Encoding, StringsUpToTenBytesAreShortLongerOnesLongVeryLongOnesInPieces) {
  struct Case {
    std::string text;
    std::vector<std::pair<Op, std::uint32_t>> instructions;
  } cases[] = {
      {"", {{Op::PUSH_SHORT_STRING, 2}}},
      {"0123456789", {{Op::PUSH_SHORT_STRING, 12}}},
      {"0123456789A", {{Op::PUSH_STRING, 17}}},
      {std::string("a\0b", 3), {{Op::PUSH_STRING, 9}}}, // a NUL cannot end a short string early
      {std::string(32761, 'x'), {{Op::PUSH_STRING, 32767}}},
      {std::string(32762, 'x'), {{Op::PUSH_STRING, 32767}, {Op::PUSH_STRING, 7}, {Op::PLUS, 1}}},
  };
  for (const Case &c : cases) {
    unit = *newCodeUnit(context());
    // The length is passed beside the pointer, so text with a NUL inside is emitted whole.
    emitStringConstant(context(), unit, c.text.data(), static_cast<std::uint32_t>(c.text.size()));
    EXPECT_EQ(instructions(), c.instructions) << c.text.size();
  }
  // The text of a long string sits at 4 with its NUL behind it.
  unit = *newCodeUnit(context());
  emitStringConstant(context(), unit, "0123456789A", 11);
  // Building the string from a bare pointer reads up to the first NUL, so the comparison also
  // proves that the terminator is there.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(unit.code) + 4), "0123456789A");
}

TEST_F(Encoding, OtherConstantsByType) {
  emitConstant(context(), unit, nullValue());
  emitConstant(context(), unit, booleanValue(true));
  emitConstant(context(), unit, booleanValue(false));
  Value tuple = makeValue(ValueType::Tuple);
  emitConstant(context(), unit, tuple);
  emitConstant(context(), unit, realValue(1.5));
  // The length 17 is one opcode byte and the 16 bytes of the stored Value. The other four
  // constants need no operand.
  EXPECT_EQ(instructions(), (std::vector<std::pair<Op, std::uint32_t>>{{Op::PUSH_NULL, 1},
                                                                      {Op::PUSH_TRUE, 1},
                                                                      {Op::PUSH_FALSE, 1},
                                                                      {Op::PUSH_EMPTY_TUPLE, 1},
                                                                      {Op::PUSH_VALUE, 17}}));
  // A Value in the file layout: payload words, type, flags, six spare bytes.
  Bytes real(unit.code + 5, unit.code + 21);
  // The four one-byte constants fill offsets 0 to 3 and the opcode is at 4, so the Value starts at
  // 5. As a double, 1.5 is 0x3ff8000000000000, stored low byte first, and the type number 3
  // follows it.
  EXPECT_EQ(real, (Bytes{0, 0, 0, 0, 0, 0, 0xf8, 0x3f, 3, 0, 0, 0, 0, 0, 0, 0}));
  Value back;
  ASSERT_TRUE(decodeValueConstant(real.data(), back));
  EXPECT_EQ(back.type, ValueType::Real);
  EXPECT_EQ(back.real, 1.5);
  // A closure has no constant form. The false result lets the caller notice that, without ending
  // the request.
  EXPECT_FALSE(emitConstant(context(), unit, closureValue(nullptr, 0)));
}

// A TEXT instruction is its text plus 4 bytes, so 32763 characters give 32767. For 70000
// characters, two full pieces take 65526 and the remaining 4474 make an instruction of 4478 bytes.
// Empty text emits nothing.
TEST_F(Encoding, PageTextIsSplitIntoTextInstructionsOfAtMost32763Bytes) {
  struct Case {
    std::uint32_t length;
    std::vector<std::pair<Op, std::uint32_t>> instructions;
  } cases[] = {
      {0, {}},
      {32763, {{Op::TEXT, 32767}}},
      {32764, {{Op::TEXT, 32767}, {Op::TEXT, 5}}},
      {70000, {{Op::TEXT, 32767}, {Op::TEXT, 32767}, {Op::TEXT, 4478}}},
  };
  for (const Case &c : cases) {
    std::string text(c.length, 'x');
    // A repeating alphabet makes lost or exchanged pieces visible. Since 26 does not divide 32763,
    // the second piece starts at a different letter than the first.
    for (std::uint32_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);
    unit = *newCodeUnit(context());
    emitText(context(), unit, text.data(), c.length);
    EXPECT_EQ(instructions(), c.instructions) << c.length;
    std::string joined;
    for (std::uint32_t at = 0; at < unit.length;) {
      // The stored length covers the four bytes in front of the text too, so it serves both to
      // step on and, less 4, to cut out the text.
      std::uint32_t total = readU16(unit.code + at + 2);
      joined.append(reinterpret_cast<char *>(unit.code) + at + 4, total - 4);
      at += total;
      at += at % 2; // the next TEXT starts even
    }
    EXPECT_EQ(joined, text);
  }
}

// A jump stores the distance from its own first byte, at offset 2 of the instruction. The targets
// here lie far beyond the written code, which is possible because patchJump writes the distance
// without needing code at the target. JUMP_FAR has a 32-bit field and takes 100000.
TEST_F(Encoding, ForwardJumpsReachSixteenBitsAndNoFurther) {
  std::uint32_t jump = emitJump(context(), unit, Op::JUMP);
  patchJump(context(), unit, jump, jump + 32767, kNoPosition);
  EXPECT_EQ(readI16(unit.code + jump + 2), 32767);
  std::uint32_t far = emitJump(context(), unit, Op::JUMP_FAR);
  patchJump(context(), unit, far, far + 100000, kNoPosition);
  EXPECT_EQ(readI32(unit.code + far + 2), 100000);
  expectFatal([&] { patchJump(context(), unit, jump, jump + 32768, kNoPosition); }, kProcedureTooBig);
}

TEST_F(Encoding, BackwardJumpsReachSixteenBitsAndNoFurther) {
  emitText(context(), unit, std::string(32763, 'x').data(), 32763);
  emitText(context(), unit, "xy", 2);
  // The first TEXT ends at 32767 and the second starts at 32768 and ends at 32774. The jump starts
  // there, so its target is offset 6 and its distance exactly -32768. The start must be even, or a
  // fill byte would add one to the distance.
  std::uint32_t back = emitJumpTo(context(), unit, Op::JUMP_IF_TRUE, unit.length - 32768, kNoPosition);
  EXPECT_EQ(readI16(unit.code + back + 2), -32768);
  expectFatal([&] { emitJumpTo(context(), unit, Op::JUMP, unit.length - 32769, {7, 3, 0}); },
              "Procedure too big (jump size exceeeded)");
}

// A call has 8 fixed bytes, two per argument name and two that stay unwritten: 8 + 4 + 2 = 14
// here. It starts at 2, so its body starts at 16. The stored 16 is the distance from the call to
// the body's end at 18.
TEST_F(Encoding, CallsCarryCountNameBodyEndAndArgumentNamesAndTwoUnwrittenBytes) {
  emitOp(context(), unit, Op::POP);
  Ident names[] = {kNoIdent, 77};
  std::uint32_t call = emitCall(context(), unit, Op::CALL_TAG, 2, 55, names, kNoPosition);
  // The returned offset is that of the opcode after alignment, not the unit's length before the
  // call. endCallBody needs it to find the distance field.
  EXPECT_EQ(call, 2u);
  emitOp(context(), unit, Op::DEFBODY);
  endCallBody(context(), unit, call);
  EXPECT_EQ(code(), (Bytes{80, F, 120, 2, 55, 0, 16, 0, 0, 0, 0, 0, 77, 0, F, F, 112, 0}));

  // One name more than allowed, so the failing call below also has a full array behind it. With
  // 120 arguments the length is 8 + 240 + 2 = 250.
  Ident many[kMaxCallArguments + 1] = {};
  unit = *newCodeUnit(context());
  emitCall(context(), unit, Op::CALL, kMaxCallArguments, 9, many, kNoPosition);
  EXPECT_EQ(unit.length, 250u);
  EXPECT_EQ(unit.code[248], F);
  EXPECT_EQ(unit.code[249], F);
  expectFatal([&] { emitCall(context(), unit, Op::CALL, kMaxCallArguments + 1, 9, many, kNoPosition); },
              "Too many procedure parameters (max 120) ");
}

TEST_F(Encoding, BuiltinCallsNeedANumberAndACountThatFitInAByte) {
  // The first number is the argument count and the second the number of the built-in, as the two
  // failing calls show. The value 255 is the largest that fits in either byte.
  emitCallBuiltin(context(), unit, 255, 255, kNoPosition);
  EXPECT_EQ(code(), (Bytes{255, 255, 255}));
  expectFatal([&] { emitCallBuiltin(context(), unit, 1, 256, kNoPosition); }, "Too many builtin functions");
}

TEST_F(Encoding, BuiltinCallsWithMoreThan255ArgumentsEndTheCompilation) {
  // The built-in number 3 is legal here, so the count of 256 alone ends the compilation.
  expectFatal([&] { emitCallBuiltin(context(), unit, 256, 3, kNoPosition); },
              "Too many parameters for builtin function");
}

TEST_F(Encoding, ProcedureHeaderFollowsItsBodyAtAnEvenOffset) {
  emitOp(context(), unit, Op::PUSH_NULL);
  emitOp(context(), unit, Op::RETURN_VALUE);
  emitOp(context(), unit, Op::END);
  // Each entry takes 6 bytes: kind, default flag, name and slot, the last two as 16-bit numbers.
  HeaderEntry entries[] = {{102, true, 40, 0}, {kSlotEntryKind, false, 41, 1}};
  std::uint32_t header =
      emitProcedureHeader(context(), unit, {Op::DEFENV_HEADER, 30, 0, 0x1234, 1, 2, kNoTupleMarker, entries, 2},
                          kNoPosition);
  EXPECT_EQ(header, 4u); // an END pads the body to an even offset
  // The code distance is 0xfffc, that is -4, leading from the header at 4 back to the body at 0.
  // The four 0xff bytes behind it are the link to the next definition, empty until the header is
  // chained.
  EXPECT_EQ(code(), (Bytes{229, 254, 0, 0, 101, 0, 30, 0, 0xfc, 0xff, 0xff, 0xff, 0xff, 0xff, 0x34, 0x12, 1, 0,
                           2, 0, 2, 0, 0xff, 0xff, 102, 1, 40, 0, 0, 0, 219, 0, 41, 0, 1, 0}));
}

TEST_F(Encoding, ClassHeadersHoldAtLeastOneInheritedName) {
  Ident inherited[] = {5, 6, 7};
  struct Case {
    std::uint16_t inherited;
    std::uint32_t length;
  } cases[] = {{0, 28}, {1, 28}, {3, 36}};
  // The lengths follow 24 plus 4 for each inherited name with at least one place kept, so none and
  // one both give 28 and three give 36. The link stays empty until chainDefinition sets it.
  for (const Case &c : cases) {
    unit = *newCodeUnit(context());
    emitOp(context(), unit, Op::END);
    std::uint32_t header = emitClassHeader(context(), unit, {20, 0, 21, 0, kNoIdent, inherited, c.inherited});
    EXPECT_EQ(header, 2u);
    EXPECT_EQ(unit.length - header, c.length) << c.inherited;
    EXPECT_EQ(readU32(unit.code + header + kClassLink), kNoLink);
  }
}

TEST_F(Encoding, DefinitionsChainAtTheirLevelAndMembersHangFromTheirClass) {
  emitOp(context(), unit, Op::END);
  // Makes the smallest procedure, a body of one END with its header behind it, and returns the
  // header's offset.
  auto def = [&](Ident name) {
    std::uint32_t start = unit.length;
    emitOp(context(), unit, Op::END);
    return emitProcedureHeader(context(), unit, {Op::DEF_HEADER, name, start, 0, 0, 0, kNoTupleMarker, nullptr, 0},
                               kNoPosition);
  };
  DefinitionChain top;
  std::uint32_t first = def(1);
  chainDefinition(unit, top, first);
  emitOp(context(), unit, Op::END);
  std::uint32_t cls = emitClassHeader(context(), unit, {2, 0, 2, 0, kNoIdent, nullptr, 0});
  chainDefinition(unit, top, cls);
  // A chain that starts with an owner and no last element. The first definition added to it is
  // entered in the class's member field. The default chain of the top level enters its first one
  // in the unit instead.
  DefinitionChain members{static_cast<std::int32_t>(cls), -1};
  std::uint32_t method1 = def(3);
  chainDefinition(unit, members, method1);
  std::uint32_t method2 = def(4);
  chainDefinition(unit, members, method2);
  std::uint32_t last = def(5);
  chainDefinition(unit, top, last);

  EXPECT_EQ(unit.firstDefinition, static_cast<std::int32_t>(first));
  // Links are distances from the header that holds them, so the holder's offset is added back. The
  // class links directly to the last definition, past its two methods, which have a chain of their
  // own.
  EXPECT_EQ(first + readU32(unit.code + first + kProcLink), cls);
  EXPECT_EQ(cls + readU32(unit.code + cls + kClassMembers), method1);
  EXPECT_EQ(method1 + readU32(unit.code + method1 + kProcLink), method2);
  EXPECT_EQ(readU32(unit.code + method2 + kProcLink), kNoLink);
  EXPECT_EQ(cls + readU32(unit.code + cls + kClassLink), last);
}

TEST_F(Encoding, TheBufferGrowsKeepingItsBytesAndFillingTheRest) {
  std::string text(1000, 'q');
  emitText(context(), unit, text.data(), 1000);
  EXPECT_GE(unit.size, unit.length + kCodeReserve);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(unit.code) + 4, 1000), text);
  // Alignment and the unwritten bytes of a call skip over buffer space without storing anything.
  // They read as the fill byte because the spare space is filled in advance, also after the buffer
  // has grown.
  for (std::uint32_t i = unit.length; i < unit.size; ++i) ASSERT_EQ(unit.code[i], F) << i;
}

TEST_F(Encoding, PositionTableKeepsTheFirstEntryOfAnOffsetAndFindsTheLastEntryBefore) {
  for (std::uint32_t i = 0; i < 100; ++i) {
    addPosition(context(), unit, 10 * i, {static_cast<std::uint16_t>(i + 1), 1, 1});
    // The second position differs from the first, so overwriting the entry would show in the
    // lookups below.
    addPosition(context(), unit, 10 * i, {999, 9, 9}); // same offset: not kept
  }
  const PositionTable &table = *unitPositions(context(), unit);
  EXPECT_EQ(table.count, 100u);
  EXPECT_EQ(table.capacity, 120u); // 30, doubled twice
  EXPECT_EQ(positionAt(context(), unit, 0), (Position{1, 1, 1}));
  EXPECT_EQ(positionAt(context(), unit, 15), (Position{2, 1, 1}));
  EXPECT_EQ(positionAt(context(), unit, 990), (Position{100, 1, 1}));
  EXPECT_EQ(positionAt(context(), unit, 100000), (Position{100, 1, 1}));
  EXPECT_EQ(positionEntryAt(context(), unit, 15), nullptr);

  CodeUnit &late = *newCodeUnit(context());
  addPosition(context(), late, 8, {3, 4, 1});
  // Offset 7 lies in front of the first entry, so there is no earlier position to fall back to.
  EXPECT_EQ(positionAt(context(), late, 7), kNoPosition);
}

// After one pop the stack takes one more value and is full again at 998, so the limit applies to
// the current depth and not to the number of pushes. The next push ends the request.
TEST_F(Encoding, TheStackHoldsNineHundredNinetyEightValues) {
  EvalStack &stack = evalStack(context());
  for (int i = 1; i <= 998; ++i) pushSlot(context(), stack, integerValue(i));
  EXPECT_EQ(stackDepth(stack), 998);
  EXPECT_EQ(stack.top->value.integer, 998);
  EXPECT_EQ(stack.top->place, nullptr);
  popSlot(stack);
  pushSlot(context(), stack, nullValue());
  expectFatal([&] { pushSlot(context(), stack, nullValue()); }, "Expression too complex (stack overflow)");
}

} // namespace
