// The code generator: small pages compiled and compared as listings.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "codegen/disassembler.h"
#include "codegen/generator.h"
#include "codegen/icode_file.h"
#include "core/builtin_record.h"
#include "support/parse_fixture.h"

namespace {

// Kept apart from the test class so that a test can make further compilers. Each has its own
// request, with its own identifiers, messages and error log. That matters after a fatal error,
// which ends the request, and wherever one page's definitions must not reach the next.
struct Compiler : ParseFixture {
  // The unit of the latest compile call, kept for tests that need more than its listing, such as
  // writing it to a file.
  CodeUnit *unit = nullptr;

  // The listing of a compiled page: names without numbers, positions only
  // when asked.
  std::string compile(std::string_view page, bool nameMode = false, bool positions = false) {
    // Parsing leaves its result in the fixture's tree, which the next line hands to the generator,
    // so the two calls must stay in this order.
    parse(page);
    unit = compileUnit(context(), tree, nameMode);
    return disassemble(context(), *unit, {false, positions});
  }
  // The listing without its summary line.
  std::string code(std::string_view page) {
    std::string listing = compile(page);
    // Cuts behind the first line break, where the summary ends. A listing without a line break
    // would come back whole, since npos + 1 wraps to 0.
    return listing.substr(listing.find('\n') + 1);
  }
  // The error log after a compilation that must end the request.
  std::string fatal(std::string_view page) {
    // The compilation leaves by exception and yields no listing, so the log is the result. The
    // fixture's request has ended then, and callers start no further compilation in it.
    EXPECT_THROW(compile(page), RequestAborted) << page;
    return errorLog();
  }
};

// Tests that call compile or code directly share this one request for the whole test, while those
// that write Compiler() get a new one for that call.
class Generator : public ::testing::Test, public Compiler {};

// The cases lie on both sides of each change of form: 127 and 128, 32767 and 32768, and strings of
// ten and eleven characters. The offset of the PRINT that follows gives the length of the
// constant, such as 6 for 32768, made of two leading bytes and a four-byte operand.
TEST_F(Generator, ConstantsTakeTheirShortestForm) {
  struct Case {
    const char *constant;
    const char *firstLine;
  } cases[] = {
      {"127", "     0  PUSH_INT8         127\n     2  PRINT\n"},
      {"128", "     0  PUSH_INT16        128\n     4  PRINT\n"},
      {"32767", "     0  PUSH_INT16        32767\n     4  PRINT\n"},
      {"32768", "     0  PUSH_INT32        32768\n     6  PRINT\n"},
      {"2147483647", "     0  PUSH_INT32        2147483647\n     6  PRINT\n"},
      {"\"abcdefghij\"", "     0  PUSH_SHORT_STRING \"abcdefghij\"\n    12  PRINT\n"},
      {"\"abcdefghijk\"", "     0  PUSH_STRING       \"abcdefghijk\"\n    17  PRINT\n"},
      {"\"\"", "     0  PUSH_SHORT_STRING \"\"\n     2  PRINT\n"},
      {"2.5", "     0  PUSH_VALUE        Real 2.5\n    17  PRINT\n"},
      {"null", "     0  PUSH_NULL\n     1  PRINT\n"},
      {"true", "     0  PUSH_TRUE\n     1  PRINT\n"},
      {"emptytuple", "     0  PUSH_EMPTY_TUPLE\n     1  PRINT\n"},
  };
  for (const Case &c : cases) {
    std::string listing = code(std::string("<? ") + c.constant + ">");
    // Compares as many characters as were expected, leaving out the closing END lines that are the
    // same for each constant.
    EXPECT_EQ(listing.substr(0, std::strlen(c.firstLine)), c.firstLine) << c.constant;
  }
}

// A for loop holds its condition twice. The copy in front of the body leaves the loop when it is
// false at once; the copy behind the step jumps back to the body. In the plain loop, these are the
// jumps at 16 to 64 and at 60 to 20. With a separator, the first test jumps over it, from 16 to
// 30, and the bottom test returns to it at 24, so it does not print before the first iteration.
TEST_F(Generator, ControlStructures) {
  // In these listings the page's code ends at its first END at the outer level. Definitions follow
  // if there are any, and then the initialisation part, where NAME_SLOT ties each slot number to
  // its variable name. Slots are numbered in the order in which the variables first appear in the
  // page.
  struct Case {
    const char *page;
    const char *listing;
  } cases[] = {
      // <elsif> is an <if> in the else part; every then part jumps to the end.
      {"<if a>yes<elsif b>maybe<else>no</if>",
       "     0  LOAD_SLOT         slot 0\n"
       "     4  JUMP_IF_FALSE     -> 20\n"
       "     8  TEXT              \"yes\" (3 bytes)\n"
       "    16  JUMP              -> 48\n"
       "    20  LOAD_SLOT         slot 1\n"
       "    24  JUMP_IF_FALSE     -> 42\n"
       "    28  TEXT              \"maybe\" (5 bytes)\n"
       "    38  JUMP              -> 48\n"
       "    42  TEXT              \"no\" (2 bytes)\n"
       "    48  END\n"
       "    50  NAME_SLOT         slot 0 a\n"
       "    56  NAME_SLOT         slot 1 b\n"
       "    62  END\n"},
      // A <break> leads to the conditional jump of its own loop.
      {"<while a><while b><break></while><break></while>",
       "     0  LOAD_SLOT         slot 0\n"
       "     4  JUMP_IF_FALSE     -> 32\n"
       "     8  LOAD_SLOT         slot 1\n"
       "    12  JUMP_IF_FALSE     -> 24\n"
       "    16  BREAK             -> 12\n"
       "    20  JUMP              -> 8\n"
       "    24  BREAK             -> 4\n"
       "    28  JUMP              -> 0\n"
       "    32  END\n"
       "    34  NAME_SLOT         slot 0 a\n"
       "    40  NAME_SLOT         slot 1 b\n"
       "    46  END\n"},
      {"<for i = 0, i < 3, i = i + 1>[<? i>]</for>",
       "     0  PUSH_INT8         0\n"
       "     2  PLACE_SLOT        slot 0\n"
       "     6  ASSIGN\n"
       "     7  POP\n"
       "     8  LOAD_SLOT         slot 0\n"
       "    12  PUSH_INT8         3\n"
       "    14  BINARY            <\n"
       "    16  JUMP_IF_FALSE     -> 64\n"
       "    20  TEXT              \"[\" (1 bytes)\n"
       "    26  LOAD_SLOT         slot 0\n"
       "    30  PRINT\n"
       "    32  TEXT              \"]\" (1 bytes)\n"
       "    38  LOAD_SLOT         slot 0\n"
       "    42  PUSH_INT8         1\n"
       "    44  PLUS\n"
       "    46  PLACE_SLOT        slot 0\n"
       "    50  ASSIGN\n"
       "    51  POP\n"
       "    52  LOAD_SLOT         slot 0\n"
       "    56  PUSH_INT8         3\n"
       "    58  BINARY            <\n"
       "    60  JUMP_IF_TRUE      -> 20\n"
       "    64  END\n"
       "    66  NAME_SLOT         slot 0 i\n"
       "    72  END\n"},
      // The separator runs between iterations: entered from the bottom only.
      {"<for i = 0, i < 3, i = i + 1><break><forsep>, </for>",
       "     0  PUSH_INT8         0\n"
       "     2  PLACE_SLOT        slot 0\n"
       "     6  ASSIGN\n"
       "     7  POP\n"
       "     8  LOAD_SLOT         slot 0\n"
       "    12  PUSH_INT8         3\n"
       "    14  BINARY            <\n"
       "    16  JUMP_IF_TRUE      -> 30\n"
       "    20  JUMP              -> 60\n"
       "    24  TEXT              \", \" (2 bytes)\n"
       "    30  BREAK             -> 20\n"
       "    34  LOAD_SLOT         slot 0\n"
       "    38  PUSH_INT8         1\n"
       "    40  PLUS\n"
       "    42  PLACE_SLOT        slot 0\n"
       "    46  ASSIGN\n"
       "    47  POP\n"
       "    48  LOAD_SLOT         slot 0\n"
       "    52  PUSH_INT8         3\n"
       "    54  BINARY            <\n"
       "    56  JUMP_IF_TRUE      -> 24\n"
       "    60  END\n"
       "    62  NAME_SLOT         slot 0 i\n"
       "    68  END\n"},
      // Bodies run by their own interpreter call end with BREAK_OUT, also
      // inside a loop.
      {"<defenv e><defbody></defenv><while a><e><break></e></while><forin x l><break><forsep>, </forin>",
       "     0  LOAD_SLOT         slot 0\n"
       "     4  JUMP_IF_FALSE     -> 24\n"
       "     8  CALL_TAG          e () body end -> 20\n"
       "    18  BREAK_OUT\n"
       "    19  END\n"
       "    20  JUMP              -> 0\n"
       "    24  LOAD_SLOT         slot 1\n"
       "    28  PLACE_SLOT        slot 2\n"
       "    32  FORIN             separator -> 40 end -> 47\n"
       "    38  BREAK_OUT\n"
       "    39  END\n"
       "    40  TEXT              \", \" (2 bytes)\n"
       "    46  END\n"
       "    47  END\n"
       "    48  DEFBODY\n"
       "    49  END\n"
       "    50  DEFENV_HEADER     e code 48 next - flags 0 params 0 slots 0 marker -\n"
       "    70  END\n"
       "    72  NAME_SLOT         slot 0 a\n"
       "    78  NAME_SLOT         slot 1 l\n"
       "    84  NAME_SLOT         slot 2 x\n"
       "    90  END\n"},
      {"<? (a, 2, b)><? a && b || c>",
       "     0  LOAD_SLOT         slot 0\n"
       "     4  POP\n"
       "     5  PUSH_INT8         2\n"
       "     7  POP\n"
       "     8  LOAD_SLOT         slot 1\n"
       "    12  PRINT\n"
       "    14  LOAD_SLOT         slot 0\n"
       "    18  AND_THEN          -> 26\n"
       "    22  LOAD_SLOT         slot 1\n"
       "    26  OR_ELSE           -> 34\n"
       "    30  LOAD_SLOT         slot 2\n"
       "    34  PRINT\n"
       "    35  END\n"
       "    36  NAME_SLOT         slot 0 a\n"
       "    42  NAME_SLOT         slot 1 b\n"
       "    48  NAME_SLOT         slot 2 c\n"
       "    54  END\n"},
  };
  // A BREAK does not hold the loop's end itself. In the nested while loops the one at 16 points to
  // the conditional jump at 12, whose own target is the inner end at 24. The one at 24 points to
  // 4, which leads to the outer end at 32. In the for loop with a separator it points to the plain
  // JUMP at 20. Changing how a loop's exit is emitted therefore also changes where its breaks must
  // point. The new compiler per case keeps the definition of e out of the other pages.
  for (const Case &c : cases) EXPECT_EQ(Compiler().code(c.page), c.listing) << c.page;
}

// A QUERY has 4 leading bytes and ten distances of 2 bytes, so its first section starts 24 bytes
// behind it: at 28 for the query at 4, and at 92 for the one at 68. Sections that do not occur are
// left out of the listing. Of the two dbhead parts the first is kept: H is emitted and H2 is not.
// Both pages are compiled in one request, yet q gets slot 0, because slots are counted per page.
TEST_F(Generator, TagsWithBodiesAndOutput) {
  // A named format such as html is built into the instruction as a number, while a format string
  // is pushed as a value and taken from the stack by PRINT_FORMATTED. An assign tag runs its body
  // first, up to the END at 28, and the target slot is placed after it. Attributes of mail are
  // passed like named arguments, so to appears in the call's name list.
  EXPECT_EQ(code("<? x html><? x \"%d\"><assign s>text</assign><mail to=\"a\">hi</mail>"),
            "     0  LOAD_SLOT         slot 0\n"
            "     4  PRINT_FORMAT      format 1\n"
            "     6  LOAD_SLOT         slot 0\n"
            "    10  PUSH_SHORT_STRING \"%d\"\n"
            "    14  PRINT_FORMATTED\n"
            "    16  ASSIGN_TEXT       end -> 29\n"
            "    20  TEXT              \"text\" (4 bytes)\n"
            "    28  END\n"
            "    30  PLACE_SLOT        slot 1\n"
            "    34  ASSIGN\n"
            "    35  POP\n"
            "    36  PUSH_SHORT_STRING \"a\"\n"
            "    39  ARG_VALUE\n"
            "    40  MAIL              - (to) body end -> 59\n"
            "    52  TEXT              \"hi\" (2 bytes)\n"
            "    58  END\n"
            "    59  END\n"
            "    60  NAME_SLOT         slot 0 x\n"
            "    66  NAME_SLOT         slot 1 s\n"
            "    72  END\n");
  // Sections in the order top, head, body, rowbegin, column, rowend, foot,
  // sep, empty, then the statement text; a query without name has no slot.
  EXPECT_EQ(code("<dbquery q>select<dbhead>H<dbbody>B<dbhead>H2<db empty>E<dbtop>T</dbquery><dbquery>s</db>"),
            "     0  PLACE_SLOT        slot 0\n"
            "     4  QUERY             end -> 63 sections 0->28 1->34 2->40 8->46 9->52\n"
            "    28  TEXT              \"T\" (1 bytes)\n"
            "    33  END\n"
            "    34  TEXT              \"H\" (1 bytes)\n"
            "    39  END\n"
            "    40  TEXT              \"B\" (1 bytes)\n"
            "    45  END\n"
            "    46  TEXT              \"E\" (1 bytes)\n"
            "    51  END\n"
            "    52  TEXT              \"select\" (6 bytes)\n"
            "    62  END\n"
            "    64  PLACE_VAR         -\n"
            "    68  QUERY             end -> 98 sections 9->92\n"
            "    92  TEXT              \"s\" (1 bytes)\n"
            "    97  END\n"
            "    98  END\n"
            "   100  NAME_SLOT         slot 0 q\n"
            "   106  END\n");
}

// The page text is 3 + 40000 + 4 = 40007 characters. The first instruction takes 32763 of them and
// ends at 32767, so the second starts at the next even offset, 32768. It holds the other 7244 and
// ends at 32768 + 4 + 7244 = 40016, where the END is.
TEST_F(Generator, PageTextLongerThanOneTextInstruction) {
  std::string listing = code("<p>" + std::string(40000, 'x') + "</p>");
  EXPECT_NE(listing.find("     0  TEXT              \"<p>xxx"), std::string::npos);
  EXPECT_NE(listing.find("(32763 bytes)\n 32768  TEXT "), std::string::npos) << listing.substr(0, 200);
  EXPECT_NE(listing.find("(7244 bytes)\n 40016  END\n"), std::string::npos);
}

// How an argument is passed depends on what it is. A variable is passed by its slot. A field or an
// indexed element first loads its tuple, and ARG_FIELD or ARG_INDEX then takes the element from
// it. A constant has no place, so it is pushed and marked with ARG_VALUE. The name of a named
// argument is stored in the call, as the n at the end of the list shows, and not with the pushed
// value.
TEST_F(Generator, CallsPassEveryArgumentWithItsPlace) {
  std::string listing = code("<defenv f ...></defenv><f a, b.c, d[1], 3, n=4>x</f>");
  // Compares up to the END at 54 that closes the page; the body and header of f behind it are not
  // of interest here.
  EXPECT_EQ(listing.substr(0, listing.find("    55  END\n")),
            "     0  ARG_SLOT          slot 0 a\n"
            "     6  LOAD_SLOT         slot 1\n"
            "    10  ARG_FIELD         c\n"
            "    14  LOAD_SLOT         slot 2\n"
            "    18  PUSH_INT8         1\n"
            "    20  ARG_INDEX\n"
            "    21  PUSH_INT8         3\n"
            "    23  ARG_VALUE\n"
            "    24  PUSH_INT8         4\n"
            "    26  ARG_VALUE\n"
            "    28  CALL_TAG          f (-, -, -, -, n) body end -> 54\n"
            "    48  TEXT              \"x\" (1 bytes)\n"
            "    53  END\n"
            "    54  END\n");
  // A method call loads its object before the arguments. The opcode depends on where the call
  // stands: CALL_METHOD in a let, CALL_METHOD_EXPR where the result is used, here by PRINT, and
  // CALL_METHOD_ENV when a body follows. A call through an index has no name to store, so the
  // tuple and the index are pushed in front of the arguments.
  EXPECT_EQ(Compiler().code("<let o.m(1)><? o.m(2)><callenv o.m(3)>in</callenv><? a[1](2)>"),
            "     0  LOAD_SLOT         slot 0\n"
            "     4  PUSH_INT8         1\n"
            "     6  ARG_VALUE\n"
            "     8  CALL_METHOD       m (-)\n"
            "    20  LOAD_SLOT         slot 0\n"
            "    24  PUSH_INT8         2\n"
            "    26  ARG_VALUE\n"
            "    28  CALL_METHOD_EXPR  m (-)\n"
            "    40  PRINT\n"
            "    42  LOAD_SLOT         slot 0\n"
            "    46  PUSH_INT8         3\n"
            "    48  ARG_VALUE\n"
            "    50  CALL_METHOD_ENV   m (-) body end -> 69\n"
            "    62  TEXT              \"in\" (2 bytes)\n"
            "    68  END\n"
            "    70  LOAD_SLOT         slot 1\n"
            "    74  PUSH_INT8         1\n"
            "    76  PUSH_INT8         2\n"
            "    78  ARG_VALUE\n"
            "    80  CALL_INDEX        - (-)\n"
            "    92  PRINT\n"
            "    93  END\n"
            "    94  NAME_SLOT         slot 0 o\n"
            "   100  NAME_SLOT         slot 1 a\n"
            "   106  END\n");
}

// Builds n constant arguments separated by commas, so 3 gives 1, 1, 1 and 0 gives an empty string.
std::string argumentList(int n) {
  std::string args;
  for (int i = 0; i < n; ++i) args += i ? ", 1" : "1";
  return args;
}

// The procedures are declared with an open argument list, so the number of arguments does not
// conflict with the declaration and the limit of the call instruction decides. The second call is
// one argument over it and ends the request.
TEST_F(Generator, AtMost120ArgumentsPerCall) {
  std::string listing = compile("<def f ...></def><? f(" + argumentList(120) + ")>");
  EXPECT_NE(listing.find("CALL              f ("), std::string::npos);
  EXPECT_NE(fatal("<def g ...></def><? g(" + argumentList(121) + ")>").find("Too many procedure parameters (max 120) "),
            std::string::npos);
}

// Defaults are code at the start of the procedure. DEFAULT_SLOT and DEFAULT_VAR carry the offset
// behind that code so that it can be skipped, as from 2 to 12 for b. Parameters in front of the
// tuple parameter t live in slots, and those behind it are reached by name. The marker 2 is the
// index of t in the parameter list. The local z gets the next free slot, 2, which makes 3 slots in
// all.
TEST_F(Generator, ProcedureHeaderWithDefaultsAndTupleMarker) {
  // The procedure's code starts at 1, which is the fill byte in front of the aligned DEFAULT_SLOT
  // at 2. Its header is 20 bytes and 6 for each of six entries, 56 in all, so it reaches from 44
  // to 100.
  EXPECT_EQ(code("<def f a, b=2, @t, c=3, **id=4><let z = 1></def>"),
            "     0  END\n"
            "     2  DEFAULT_SLOT      slot 1 skip -> 12\n"
            "     8  PUSH_INT8         2\n"
            "    10  ASSIGN_REVERSED\n"
            "    11  POP\n"
            "    12  DEFAULT_VAR       c skip -> 22\n"
            "    18  PUSH_INT8         3\n"
            "    20  ASSIGN_REVERSED\n"
            "    21  POP\n"
            "    22  DEFAULT_VAR       id skip -> 33\n"
            "    28  PUSH_INT8         4\n"
            "    30  SET_THIS\n"
            "    31  ASSIGN_REVERSED\n"
            "    32  POP\n"
            "    33  PUSH_INT8         1\n"
            "    36  PLACE_SLOT        slot 2\n"
            "    40  ASSIGN\n"
            "    41  POP\n"
            "    42  END\n"
            "    43  END\n"
            "    44  DEF_HEADER        f code 1 next - flags 0 params 5 slots 3 marker 2\n"
            "        param kind 102 a slot 0\n"
            "        param kind 102 b default slot 1\n"
            "        param kind 131 t\n"
            "        param kind 102 c default\n"
            "        param kind 107 id default\n"
            "        slot  kind 219 z slot 2\n"
            "   100  END\n"
            "   101  END\n");
}

// A def with an inherit tag becomes a class. Its own code turns into a constructor with the
// class's name, and that constructor is also the first member, so both fields of Point hold 90.
// The members continue at move, 124, and at the nested class, 152. The unit's own chain goes from
// Shape at 18 to Point at 48 and ends there, so Inner is reached through Point alone, and its
// global name is Point.Inner.
TEST_F(Generator, ClassWithMethodsAndANestedClass) {
  EXPECT_EQ(compile("<defclass Shape><inherit></defclass>"
                    "<def Point x><inherit Shape><let this.x = x><def move dx>m</def><def Inner><inherit>i</def></def>"
                    "<Point 1>"),
            "unit: 208 bytes, main 0, init 207, first definition 18, slots 0\n"
            "     0  PUSH_INT8         1\n"
            "     2  ARG_VALUE\n"
            "     4  CALL_TAG_CLASS    Point (-)\n"
            "    16  END\n"
            "    17  END\n"
            "    18  CLASS_HEADER      Shape global Shape flags 0 constructor - members - next 48\n"
            "    46  END\n"
            "    48  CLASS_HEADER      Point global Point flags 256 constructor 90 members 90 next - inherits Shape\n"
            "    76  LOAD_SLOT         slot 0\n"
            "    80  PUSH_THIS\n"
            "    82  PLACE_FIELD       x\n"
            "    86  ASSIGN\n"
            "    87  POP\n"
            "    88  END\n"
            "    89  END\n"
            "    90  DEF_HEADER        Point code 76 next 124 flags 0 params 1 slots 1 marker -\n"
            "        param kind 102 x slot 0\n"
            "   116  END\n"
            "   118  TEXT              \"m\" (1 bytes)\n"
            "   123  END\n"
            "   124  DEF_HEADER        move code 117 next 152 flags 0 params 1 slots 1 marker -\n"
            "        param kind 102 dx slot 0\n"
            "   150  END\n"
            "   151  END\n"
            "   152  CLASS_HEADER      Inner global Point.Inner flags 0 constructor 186 members 186 next -\n"
            "   180  TEXT              \"i\" (1 bytes)\n"
            "   185  END\n"
            "   186  DEF_HEADER        Inner code 180 next - flags 0 params 0 slots 0 marker -\n"
            "   206  END\n"
            "   207  END\n");
  // Compiling must leave no messages. A matching listing alone would not show one, since
  // generation can go on after an error that is not fatal.
  EXPECT_EQ(messages(), "");
}

// A class with _Init used as a tag: the initialisation part calls it again,
// reaching the environment body of the page's call by a JUMP_FAR.
TEST_F(Generator, InitialisationPartRunsClassInitialisers) {
  // The page's call of Box has its body at 20. The CLASS_INIT at 128 repeats that call, and its
  // own body is just the JUMP_FAR at 140, which leads back to 20, so the text is not emitted
  // twice. The initialisation part lies behind all definitions, so the way back can exceed 16
  // bits, which is why the far form is used. The _Init method itself is an ordinary member at 106,
  // chained behind the constructor at 72.
  EXPECT_EQ(compile("<defenv Box w><inherit>[<defbody>]<def _Init>i</def></defenv>a<Box 1>body</Box>"),
            "unit: 147 bytes, main 0, init 127, first definition 32, slots 0\n"
            "     0  TEXT              \"a\" (1 bytes)\n"
            "     5  PUSH_INT8         1\n"
            "     7  ARG_VALUE\n"
            "     8  CALL_TAG_CLASS    Box (-) body end -> 29\n"
            "    20  TEXT              \"body\" (4 bytes)\n"
            "    28  END\n"
            "    29  END\n"
            "    30  END\n"
            "    32  CLASS_HEADER      Box global Box flags 256 constructor 72 members 72 next -\n"
            "    60  TEXT              \"[\" (1 bytes)\n"
            "    65  DEFBODY\n"
            "    66  TEXT              \"]\" (1 bytes)\n"
            "    71  END\n"
            "    72  DEFENV_HEADER     Box code 60 next 106 flags 0 params 1 slots 1 marker -\n"
            "        param kind 102 w slot 0\n"
            "    98  END\n"
            "   100  TEXT              \"i\" (1 bytes)\n"
            "   105  END\n"
            "   106  DEF_HEADER        _Init code 99 next - flags 0 params 0 slots 0 marker -\n"
            "   126  END\n"
            "   128  CLASS_INIT        Box (-) body end -> 146\n"
            "   140  JUMP_FAR          -> 20\n"
            "   146  END\n");
}

// An assignment evaluates its value before its target: SrvDate is loaded at 10, and gl.x is placed
// after it. The first page has no local variable, so it needs no slots and its initialisation part
// is a single END. The second compilation switches on name mode by its second argument. There x
// and y are reached by name, but the parameter p of f still has slot 0.
TEST_F(Generator, NameModeAndGlobalNames) {
  // Global names are reached by name also in slot mode.
  EXPECT_EQ(compile("<? ff.a><let gl.x = SrvDate><let SrvFileName = page>"),
            "unit: 36 bytes, main 0, init 35, first definition -1, slots 0\n"
            "     0  LOAD_VAR          ff\n"
            "     4  LOAD_FIELD        a\n"
            "     8  PRINT\n"
            "    10  LOAD_VAR          SrvDate\n"
            "    14  LOAD_VAR          gl\n"
            "    18  PLACE_FIELD       x\n"
            "    22  ASSIGN\n"
            "    23  POP\n"
            "    24  LOAD_VAR          page\n"
            "    28  PLACE_VAR         SrvFileName\n"
            "    32  ASSIGN\n"
            "    33  POP\n"
            "    34  END\n"
            "    35  END\n");
  // Name mode: every local by name, no slot names; procedures keep slots.
  EXPECT_EQ(Compiler().compile("<let y = x><def f p><? p></def>", true),
            "unit: 46 bytes, main 0, init 45, first definition 18, slots 3\n"
            "     0  LOAD_VAR          x\n"
            "     4  PLACE_VAR         y\n"
            "     8  ASSIGN\n"
            "     9  POP\n"
            "    10  END\n"
            "    12  LOAD_SLOT         slot 0\n"
            "    16  PRINT\n"
            "    17  END\n"
            "    18  DEF_HEADER        f code 11 next - flags 0 params 1 slots 1 marker -\n"
            "        param kind 102 p slot 0\n"
            "    44  END\n"
            "    45  END\n");
}

// A page compiled from a string has no file, so the listing shows a general title in place of a
// path. A position belongs to the first instruction of a statement, and its column is that of the
// character after the opening bracket: the tag indented by two blanks has column 4. Page text gets
// no position. The if without an else part still emits its JUMP at 36, which leads to the very
// next offset.
TEST_F(Generator, PositionsOfStatementsAndExpressions) {
  EXPECT_EQ(compile("<? \"x\">\n<if a>\n  <? b.c></if>", false, true),
            "unit: 55 bytes, main 0, init 41, first definition -1, slots 2\n"
            "     0  PUSH_SHORT_STRING \"x\"                                           ; ** DYNAMIC TEXT ** 1:2\n"
            "     3  PRINT\n"
            "     4  TEXT              \"\\n\" (1 bytes)\n"
            "    10  LOAD_SLOT         slot 0                                        ; ** DYNAMIC TEXT ** 2:2\n"
            "    14  JUMP_IF_FALSE     -> 40\n"
            "    18  TEXT              \"\\n  \" (3 bytes)\n"
            "    26  LOAD_SLOT         slot 1                                        ; ** DYNAMIC TEXT ** 3:4\n"
            "    30  LOAD_FIELD        c\n"
            "    34  PRINT\n"
            "    36  JUMP              -> 40\n"
            "    40  END\n"
            "    42  NAME_SLOT         slot 0 a\n"
            "    48  NAME_SLOT         slot 1 b\n"
            "    54  END\n");
}

// Built-ins for the argument-kind walk; the registry proper installs its own
// lookup.
BuiltinRecord testBuiltins[] = {
    {0, nullptr, 1, 1, "F", nullptr},    {0, nullptr, 1, 3, "EEL", nullptr},
    {0, nullptr, 1, 25, "F*", nullptr},  {0, nullptr, 1, 3, "FlF", nullptr},
    {0, nullptr, 0, 65535, "", nullptr},
};
// Each name belongs to the record at the same index in testBuiltins, so the two arrays must keep
// the same order and length.
const char *testBuiltinNames[] = {"isnull", "integer", "default", "fl", "late"};

// Stands in for the registry's lookup. It finds the record whose name has the wanted number and
// returns it with its argument limits, or an empty signature when the name is not one of these
// built-ins.
BuiltinSignature lookupTestBuiltin(RequestContext &ctx, Ident name) {
  for (std::size_t i = 0; i < std::size(testBuiltinNames); ++i)
    if (findIdent(ctx, testBuiltinNames[i], std::strlen(testBuiltinNames[i])) == name) {
      // Identifier numbers differ between requests while the table is shared by all of them, so
      // the number is written again on each successful lookup. The generator puts it into the call
      // instruction.
      testBuiltins[i].name = name;
      return {&testBuiltins[i], testBuiltins[i].minArgs, testBuiltins[i].maxArgs};
    }
  return {};
}

// The kind string decides how each argument is emitted. F asks for a reference, so a variable
// gives REF_SLOT, a field REF_FIELD, and a constant is pushed and wrapped by REF_VALUE. E takes a
// plain value. L needs a place to write to, so a[1] ends in PLACE_INDEX. The star repeats the kind
// before it for the further arguments of default. For fl the number of arguments counts too: with
// two both are references, with three just the first.
TEST_F(Generator, BuiltinArgumentsFollowTheKindString) {
  for (const char *name : testBuiltinNames) internIdent(context(), name);
  // Set before compiling, because the generator asks through this pointer whether a called name is
  // a built-in. The names were interned first, so that the lookup finds their numbers.
  ctx->definitions->builtin = lookupTestBuiltin;
  struct Case {
    const char *call;
    const char *arguments;
  } cases[] = {
      {"isnull(a.b)", "LOAD_SLOT REF_FIELD"},
      {"isnull(a)", "REF_SLOT"},
      {"isnull(3)", "PUSH_INT8 REF_VALUE"},
      {"integer(\"7\", 10, a[1])", "PUSH_SHORT_STRING PUSH_INT8 LOAD_SLOT PUSH_INT8 PLACE_INDEX"},
      {"default(a, b.c, 3)", "REF_SLOT LOAD_SLOT REF_FIELD PUSH_INT8 REF_VALUE"},
      {"fl(a, b)", "REF_SLOT REF_SLOT"},
      {"fl(a, b, c)", "REF_SLOT LOAD_SLOT LOAD_SLOT"},
      {"late(a, gl)", "LOAD_SLOT LOAD_VAR"},
  };
  for (const Case &c : cases) {
    std::string listing = code(std::string("<? ") + c.call + ">");
    std::string ops;
    // Collects the opcode of each line up to the call, leaving out the operands. The 8 skips the
    // offset column, six digits wide, and two blanks. The opcode then ends at a blank, or at the
    // line break when it has no operand.
    for (std::size_t line = 0; line < listing.size(); line = listing.find('\n', line) + 1) {
      std::string op = listing.substr(line + 8, listing.find_first_of(" \n", line + 8) - line - 8);
      if (op == "CALL_BUILTIN") break;
      ops += (ops.empty() ? "" : " ") + op;
    }
    EXPECT_EQ(ops, c.arguments) << c.call;
    // Checked separately because the loop above also ends quietly at the end of a listing that has
    // no such call.
    EXPECT_NE(listing.find("CALL_BUILTIN"), std::string::npos) << c.call;
  }
}

// The count and the number of a built-in each have one byte in the instruction, so each has its
// own limit and its own message. The built-in late accepts up to 65535 arguments by its record, so
// with 256 it is the instruction that sets the limit.
TEST_F(Generator, BuiltinCallLimits) {
  for (const char *name : testBuiltinNames) internIdent(context(), name);
  ctx->definitions->builtin = lookupTestBuiltin;
  EXPECT_NE(compile("<? late(" + argumentList(255) + ")>").find("CALL_BUILTIN      late (255 args)"), std::string::npos);
  EXPECT_NE(fatal("<? late(" + argumentList(256) + ")>").find("Too many parameters for builtin function"),
            std::string::npos);

  // Built-in numbers are one byte in the code.
  Compiler late;
  // Identifiers are numbered as they are interned, so 300 other names in front push the built-ins
  // beyond 255. The call has a single argument, which leaves the number as the one possible cause.
  for (int i = 0; i < 300; ++i) internIdent(late.context(), "filler" + std::to_string(i));
  for (const char *name : testBuiltinNames) internIdent(late.context(), name);
  // The lookup belongs to a request and has to be installed again in this new one.
  late.ctx->definitions->builtin = lookupTestBuiltin;
  EXPECT_NE(late.fatal("<? late(1)>").find("Too many builtin functions"), std::string::npos);
}

// The names gl and SrvDate are global names, which cannot be parameters; the log gives line and
// column of the name itself, such as 11 for gl. In the other two cases a constant and the result
// of a call stand on the left of an assignment, where there is no place to store to.
TEST_F(Generator, FatalCompileErrors) {
  struct Case {
    const char *page;
    const char *logged;
  } cases[] = {
      {"<def f a, gl></def>", "1/11 Illegal parameter name : gl"},
      {"<def f SrvDate></def>", "1/8 Illegal parameter name : SrvDate"},
      {"<let 3 = x>", "lvalue expected, i.e. as variable or tuple field where a value can be assigned to "},
      {"<let f(x) = 1>", "lvalue expected"},
  };
  for (const Case &c : cases) {
    // Each page needs its own compiler, since the error ends the request. It also keeps one case's
    // log from satisfying the search of the next.
    std::string log = Compiler().fatal(c.page);
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.page << "\n" << log;
  }
}

// The jump that leaves the loop has to cross the whole body of more than 40000 bytes, while its
// field reaches 32767. The text alone would be no problem, as it is split into two instructions.
// The logged position is that of the while tag and not of the place where the limit was passed.
TEST_F(Generator, JumpsBeyond16BitsAreRefused) {
  std::string log = fatal("<while a>" + std::string(40000, 'x') + "</while>");
  EXPECT_NE(log.find("1/2 Procedure too big (jump size exceeeded)"), std::string::npos) << log;
}

// Unlike the fatal errors above, this one is reported as a message, and a complete listing still
// comes out. A caller must therefore ask compiledClean before using the unit, because a finished
// compilation does not mean that the page was correct.
TEST_F(Generator, LoopIndexMustBeALocalVariable) {
  std::string listing = code("<forin x.y list><? x></forin>");
  EXPECT_EQ(messages(), "1:8 Loop index must be a local variable");
  EXPECT_NE(listing.find("FORIN"), std::string::npos) << "the generation goes on";
  EXPECT_FALSE(compiledClean(context()));
}

// Every construct the generator writes is walked by the icode loader: a page
// compiled in one request reads back in another whose identifier numbers
// differ, with the same listing.
TEST_F(Generator, CompiledCodeSurvivesAnIcodeFile) {
  // When the generator learns a new instruction, a construct that produces it belongs in this
  // page. The loader has to know the length and the identifier fields of each instruction to get
  // through the code.
  const char *page = "<def Box w><inherit>[<defbody>]<def _Init>i</def><def m a, @t, b=1>x</def></def>"
                     "<Box 1>body</Box><let t = emptytuple><let t.a = 1.5><forin x, t><? x html><forsep>,</forin>"
                     "<for i = 0, i < 2, i = i + 1><? i \"%d\"><forsep>;</for><while false><break></while>"
                     "<assign s>text</assign><mail to=\"a\">m</mail><dbquery q>s<dbhead>h</dbquery>"
                     "<let t.m(1)><callenv t.m(2)>e</callenv><? a[1](2)><? ff.x && (gl.y || page.z)>";
  std::string listing = compile(page);
  // The process number keeps test processes running at the same time from using the same file.
  std::string file = (std::filesystem::temp_directory_path() / ("korvex-gen-" + std::to_string(getpid()) + ".kvc"));
  writeIcode(context(), *unit, file.c_str());

  Compiler other;
  // Fifty names interned first shift all later numbers in the second request. If the loader took
  // over the stored numbers unchanged, the listing would show wrong names.
  for (int i = 0; i < 50; ++i) internIdent(other.context(), "other" + std::to_string(i));
  CodeUnit *loaded = loadIcode(other.context(), file.c_str());
  // Removed before the assertion, which would leave the test on a failed load and keep the file on
  // disk.
  std::filesystem::remove(file);
  ASSERT_NE(loaded, nullptr);
  // The flags match the defaults of compile: no numbers, which differ between the two requests,
  // and no positions.
  EXPECT_EQ(disassemble(other.context(), *loaded, {false, false}), listing);
}

} // namespace
