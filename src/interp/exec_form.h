// The execution form of a unit: one byte per code byte, made when the unit
// first runs, telling the run loop how to execute the instruction that
// starts there. Frequent instructions run on fast paths of the loop with
// their operands read straight from the code (the walk that builds the form
// decoded them, so they lie inside the code); frequent sequences of the
// generator run as one step (superinstructions). Every fast path falls back
// to the handler of its first instruction when its case is not the common
// one, so errors arise in the handlers at their own instruction's position.
// PADs inside a sequence are stepped over.
// Bytes where no decoded instruction starts (only damaged code leads there)
// run the handler after the loop's checks of room and alignment.
#pragma once

#include <cstdint>

struct RequestContext;
struct CodeUnit;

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
  SlotConstStore,  // LOAD_SLOT, PUSH_INT*, BINARY or PLUS, PLACE_SLOT, ASSIGN, POP: `i = i + 1`
  PlusStore,       // PLUS, PLACE_SLOT, ASSIGN, POP: `s = s + x`
  Count,
};

// The unit's execution form, made or made again when its code changed
// since; never null.
const Exec *execForm(RequestContext &ctx, CodeUnit &unit);
