// The disassembler's listing: every layout as a developer reads it.
#include <gtest/gtest.h>

#include <string>

#include "codegen/disassembler.h"
#include "sample_unit.h"
#include "support/request_fixture.h"

namespace {

// Names without their numbers: those depend on how many identifiers every
// request interns first.
constexpr char kPageListing[] = R"(unit: 449 bytes, main 0, init 420, first definition 326, slots 2
     0  TEXT              "<p>Hello " (9 bytes)                         ; /www/page.kvx 1:1
    14  LOAD_VAR          visitor                                       ; /www/page.kvx 1:10
    18  PRINT
    19  PUSH_INT8         -128
    22  PUSH_INT16        300
    26  PUSH_INT32        100000
    32  PUSH_SHORT_STRING "short"
    40  PUSH_STRING       "a longer string"
    61  PUSH_VALUE        Real 2.5
    78  PUSH_VALUE        Error
    95  PUSH_NULL
    96  PUSH_TRUE
    97  PUSH_EMPTY_TUPLE
    98  BINARY            +
   100  UNARY             -
   102  PRINT_FORMAT      format 3
   104  POP
   106  LOAD_SLOT         slot 0                                        ; /www/page.kvx 2:1
   110  JUMP_IF_FALSE     -> 126
   114  TEXT              "yes" (3 bytes)
   122  JUMP              -> 132
   126  TEXT              "no" (2 bytes)
   132  LOAD_SLOT         slot 1                                        ; /www/page.kvx 3:1
   136  PUSH_INT8         3
   138  BINARY            <
   140  JUMP_IF_FALSE     -> 152
   144  BREAK             -> 140
   148  JUMP              -> 132
   152  LOAD_VAR          list
   156  PLACE_SLOT        slot 1
   160  FORIN             separator -> 172 end -> 179
   166  LOAD_SLOT         slot 1
   170  PRINT
   171  END
   172  TEXT              ", " (2 bytes)
   178  END
   180  PLACE_VAR         row
   184  QUERY             end -> 222 sections 1->208 2->220
   208  TEXT              "<table>" (7 bytes)
   219  END
   220  FIELD_VALUE
   221  END
   222  ASSIGN_TEXT       end -> 235
   226  TEXT              "text" (4 bytes)
   234  END
   236  PLACE_SLOT        slot 0
   240  ASSIGN
   241  POP
   242  REF_VAR           x                                             ; /www/page.kvx 5:4
   246  CALL_BUILTIN      len (1 args)
   249  PRINT
   250  PUSH_INT8         3
   252  ARG_VALUE
   254  ARG_SLOT          slot 0 x
   260  CALL_TAG          box (width, -) body end -> 283                ; /www/page.kvx 6:1
   274  TEXT              "body" (4 bytes)
   282  END
   283  PUSH_SHORT_STRING "a@b"
   288  ARG_VALUE
   290  MAIL              - (to) body end -> 309
   302  TEXT              "hi" (2 bytes)
   308  END
   309  END
   310  DEFAULT_SLOT      slot 1 skip -> 320
   316  PUSH_INT8         1
   318  ASSIGN_REVERSED
   319  POP
   320  LOAD_SLOT         slot 0
   324  RETURN_VALUE
   325  END
   326  DEF_HEADER        greet code 310 next 366 flags 0 params 2 slots 3 marker -
        param kind 102 who slot 0
        param kind 102 times default slot 1
        slot  kind 219 x slot 2
   364  END
   365  END
   366  CLASS_HEADER      Point global Point flags 0 constructor 326 members 398 next - inherits Shape
   394  END
   395  DEFBODY
   396  END
   397  END
   398  DEFENV_HEADER     move code 395 next - flags 1 params 0 slots 0 marker -
   418  END
   420  CLASS_INIT        Point () body end -> 436
   430  JUMP_FAR          -> 274
   436  NAME_SLOT         slot 0 x
   442  NAME_SLOT         slot 1 i
   448  END
)";

// The test framework builds a new object of this class for each test, so each one has its own
// request and identifier numbers.
class Disassembler : public ::testing::Test, public RequestFixture {
protected:
  // Base classes are constructed before members, so context() can already be used in this
  // initialiser. The sample unit's positions carry this file number, and the listing turns it back
  // into the path.
  std::uint16_t file = registerSource(context(), "/www/page.kvx", nullptr);
};

// The two flags ask for names without numbers and for positions. The whole text is compared, so a
// change in one instruction's length shifts the offsets and jump targets behind it. Alignment fill
// is not listed but shows as a gap: PUSH_INT8 at 19 ends at 21, and PUSH_INT16 starts at 22.
TEST_F(Disassembler, ListsOffsetsOperandsNamesAndPositions) {
  CodeUnit &unit = sample::pageUnit(context(), file);
  EXPECT_EQ(disassemble(context(), unit, {false, true}), kPageListing);
}

// The opposite flags from the full listing: numbers on, positions off.
TEST_F(Disassembler, NamesCarryTheirNumbersWhenAsked) {
  CodeUnit &unit = sample::pageUnit(context(), file);
  std::string listing = disassemble(context(), unit, {true, false});
  // Interning a name that the unit already uses gives its existing number, which depends on what
  // the request interned before and so cannot be written into the test. The line break at the end
  // makes the match fail if a position column follows the name.
  std::string visitor = "LOAD_VAR          visitor#" + std::to_string(internIdent(context(), "visitor")) + "\n";
  EXPECT_NE(listing.find(visitor), std::string::npos) << listing;
  EXPECT_EQ(listing.find("; /www/page.kvx"), std::string::npos);
}

// Without a known instruction there is no length to step by, so the listing cannot go on behind
// such a byte.
TEST_F(Disassembler, StopsAtTheFirstByteThatIsNoInstruction) {
  CodeUnit &unit = *newCodeUnit(context());
  emitOp(context(), unit, Op::PUSH_NULL);
  emitOp(context(), unit, Op::PRINT);
  // The byte is stored directly because the emit functions write instructions. The length must be
  // raised by hand, or the next emitOp would overwrite it. It lands at offset 2, behind two
  // one-byte instructions.
  unit.code[unit.length++] = 226;
  emitOp(context(), unit, Op::END);
  // The summary still counts all 4 bytes although the END at offset 3 is not listed. The init part
  // and the first definition read -1 because nothing has set them.
  EXPECT_EQ(disassemble(context(), unit),
            "unit: 4 bytes, main 0, init -1, first definition -1, slots 0\n"
            "     0  PUSH_NULL\n"
            "     1  PRINT\n"
            "     2  ?? byte 226 is no instruction here; the listing ends\n");
}

} // namespace
