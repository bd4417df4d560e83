// The execution form of a unit, made when the unit first runs: one byte per
// code byte telling the run loop how to execute the instruction that starts
// there, and for the fast paths their operands, decoded once by the walk that
// builds the form (constants, slots, the operator, the length of the
// sequence, jump targets checked to lie inside the code). Frequent sequences
// of the generator run as one step (superinstructions). Every fast path falls back
// to the handler of its first instruction when its case is not the common
// one, so errors arise in the handlers at their own instruction's position.
// PADs inside a sequence are stepped over.
// Bytes where no decoded instruction starts (only damaged code leads there)
// run the handler after the loop's checks of room and alignment.
#pragma once

#include <cstdint>

#include "codegen/code_unit.h"

struct RequestContext;

// The ways to run a step: the enum and the run loop's label table are made
// from this one list, so they stay in step.
#define KORVEX_EXEC_KINDS(X)                                                                                      \
  X(Checked, checked)                 /* no decoded instruction starts here */                                    \
  X(Handler, handler)                 /* the instruction's handler */                                             \
  X(Pad, pad)                         /* PAD */                                                                   \
  X(Pop, pop)                         /* POP */                                                                   \
  X(PushInt, pushInt)                 /* PUSH_INT8, PUSH_INT16, PUSH_INT32 */                                     \
  X(PushString, pushString)           /* PUSH_SHORT_STRING, PUSH_STRING */                                        \
  X(LoadSlot, loadSlot)               /* LOAD_SLOT */                                                             \
  X(Binary, binary)                   /* BINARY */                                                                \
  X(Plus, plus)                       /* PLUS */                                                                  \
  X(Jump, jump)                       /* JUMP */                                                                  \
  X(JumpIfFalse, jumpIfFalse)         /* JUMP_IF_FALSE */                                                         \
  X(JumpIfTrue, jumpIfTrue)           /* JUMP_IF_TRUE */                                                          \
  X(StoreSlot, storeSlot)             /* PLACE_SLOT, ASSIGN, POP: the statement `x = value` */                    \
  X(SlotConstBinary, slotConstBinary) /* LOAD_SLOT, PUSH_INT*, BINARY: `x < 10`, `i % 7` */                       \
  X(SlotConstPlus, slotConstPlus)     /* LOAD_SLOT, PUSH_INT*, PLUS: `i + 1` */                                   \
  X(ConstBinary, constBinary)         /* PUSH_INT*, BINARY */                                                     \
  X(ConstPlus, constPlus)             /* PUSH_INT*, PLUS */                                                       \
  X(SlotConstJump, slotConstJump)     /* LOAD_SLOT, PUSH_INT*, BINARY comparing, JUMP_IF_FALSE or JUMP_IF_TRUE:   \
                                         `while i < 10` */                                                        \
  X(SlotSlotJump, slotSlotJump)       /* LOAD_SLOT, LOAD_SLOT, BINARY comparing, JUMP_IF_FALSE or JUMP_IF_TRUE:  \
                                         `while i < n` */                                                         \
  X(JumpToTest, jumpToTest)           /* JUMP to a SlotConstJump or SlotSlotJump: a loop's way back to its test */\
  X(SlotConstStore, slotConstStore)   /* LOAD_SLOT, PUSH_INT*, BINARY or PLUS, PLACE_SLOT, ASSIGN, POP:           \
                                         `i = i * 2` */                                                           \
  X(SlotAddStore, slotAddStore)       /* the same with + or -: `i = i + 1` */                                     \
  X(SlotSlotStore, slotSlotStore)     /* LOAD_SLOT, LOAD_SLOT, BINARY or PLUS, PLACE_SLOT, ASSIGN, POP:           \
                                         `s = s + i` */                                                           \
  X(SlotInnerStore, slotInnerStore)   /* LOAD_SLOT, LOAD_SLOT, PUSH_INT*, BINARY or PLUS, then + or -,            \
                                         PLACE_SLOT, ASSIGN, POP: `s = s + i % 7` */                              \
  X(PlusStore, plusStore)             /* PLUS, PLACE_SLOT, ASSIGN, POP: `s = s + x` */

enum class Exec : std::uint8_t {
#define KORVEX_EXEC_ENUM(name, label) name,
  KORVEX_EXEC_KINDS(KORVEX_EXEC_ENUM)
#undef KORVEX_EXEC_ENUM
  Count,
};

// The second slot a store reads: SlotInnerStore's `slot op constant`, and
// SlotSlotStore's right operand (op unused).
struct InnerOperation {
  std::uint16_t slot;
  std::uint8_t op;
};

// What a fast path needs of its instructions; only the entries where a fast
// path starts are filled.
struct StepOperands {
  std::int32_t constant; // the Integer constant of PUSH_INT* (SlotAddStore: negated for -)
  union {
    std::int32_t target;             // where the jump goes, as an offset into the code; -1 when outside
    std::uint32_t instructionLength; // Handler: the length of its instruction, decoded already
    InnerOperation inner;            // SlotSlotStore, SlotInnerStore: the second slot read
  };
  std::uint16_t slot;    // the slot LOAD_SLOT reads, or PLACE_SLOT writes where nothing is read
  std::uint16_t store;   // the slot PLACE_SLOT writes behind a LOAD_SLOT; SlotSlotJump: the second slot read
  // BINARY's operator; Plus for PLUS (SlotInnerStore: the outer one). For
  // SlotConstJump and SlotSlotJump: the outcomes of the comparison that
  // take the jump (bit 2 less, bit 1 equal, bit 0 greater).
  std::uint8_t op;
  std::uint8_t length;   // bytes up to the end of the step (where its jump does not go)
  bool whenTrue;         // the step's conditional jump is JUMP_IF_TRUE
  bool backward;         // the jump goes back (a loop round)
};
static_assert(sizeof(StepOperands) == 16, "the run loop finds an entry by shifting");

struct ExecForm {
  const Exec *kinds;             // one per code byte, and one for the end
  const StepOperands *operands;  // one per code byte
};

ExecForm remakeExecForm(RequestContext &ctx, CodeUnit &unit);

// The unit's execution form, made or made again when its code changed
// since.
inline ExecForm execForm(RequestContext &ctx, CodeUnit &unit) {
  if (unit.exec && unit.execCode == unit.code && unit.execLength == unit.length) return {unit.exec, unit.execOperands};
  return remakeExecForm(ctx, unit);
}
