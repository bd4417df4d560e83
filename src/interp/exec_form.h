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

enum class Exec : std::uint8_t {
  Checked,         // no decoded instruction starts here
  Handler,         // the instruction's handler
  Pad,             // PAD
  Pop,             // POP
  PushInt,         // PUSH_INT8, PUSH_INT16, PUSH_INT32
  PushString,      // PUSH_SHORT_STRING, PUSH_STRING
  LoadSlot,        // LOAD_SLOT
  Binary,          // BINARY
  Plus,            // PLUS
  Jump,            // JUMP
  JumpIfFalse,     // JUMP_IF_FALSE
  JumpIfTrue,      // JUMP_IF_TRUE
  StoreSlot,       // PLACE_SLOT, ASSIGN, POP: the statement `x = value`
  SlotConstBinary, // LOAD_SLOT, PUSH_INT*, BINARY: `x < 10`, `i % 7`
  SlotConstPlus,   // LOAD_SLOT, PUSH_INT*, PLUS: `i + 1`
  ConstBinary,     // PUSH_INT*, BINARY
  ConstPlus,       // PUSH_INT*, PLUS
  SlotConstJump,   // LOAD_SLOT, PUSH_INT*, BINARY, JUMP_IF_FALSE or JUMP_IF_TRUE: `while i < 10`
  JumpToTest,      // JUMP to a SlotConstJump: a loop's way back to its test
  SlotConstStore,  // LOAD_SLOT, PUSH_INT*, BINARY or PLUS, PLACE_SLOT, ASSIGN, POP: `i = i + 1`
  PlusStore,       // PLUS, PLACE_SLOT, ASSIGN, POP: `s = s + x`
  Count,
};

// What a fast path needs of its instructions; only the entries where a fast
// path starts are filled.
struct StepOperands {
  std::int32_t constant; // the Integer constant of PUSH_INT*
  union {
    std::int32_t target;             // where the jump goes, as an offset into the code; -1 when outside
    std::uint32_t instructionLength; // Handler: the length of its instruction, decoded already
  };
  std::uint16_t slot;    // the slot LOAD_SLOT reads, or PLACE_SLOT writes where nothing is read
  std::uint16_t store;   // the slot PLACE_SLOT writes behind a LOAD_SLOT
  std::uint8_t op;       // BINARY's operator; Plus for PLUS
  std::uint8_t length;   // bytes up to the end of the step (where its jump does not go)
  bool whenTrue;         // the step's conditional jump is JUMP_IF_TRUE
  bool backward;         // the jump goes back (a loop round)
};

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
