// The execution form of a unit, made when the unit first runs: a compact
// array of steps, each running one instruction or one of the frequent
// sequences of the generator (superinstructions), with its operands decoded
// once by the walk that builds the form (constants, slots, the operator, jump
// targets checked to lie inside the code and turned into step numbers).
//
// The steps of the code's instructions stand in code order, so the run loop
// goes on to the next step without reading where it lies. The instructions
// inside a superinstruction have steps of their own behind the others, each
// followed by the next and the last by a Goto to the step behind the
// superinstruction: every fast path falls back to the handler of its first
// instruction when its case is not the common one, and the handlers carry on
// from there, so errors arise in the handlers at their own instruction's
// position. A table maps each code offset to the step running the
// instruction there, for the places handlers and jumps lead to.
// Offsets where no decoded instruction starts (only damaged code leads there)
// run the handler after the loop's checks of room and alignment.
#pragma once

#include <cstdint>

#include "codegen/code_unit.h"
#include "interp/definition_table.h"

struct RequestContext;

// The ways to run a step, with the number of instructions each runs (PADs
// between them not counted): the enum, the walk and the run loop's label
// table are made from this one list, so they stay in step.
#define KORVEX_EXEC_KINDS(X)                                                                                      \
  X(Checked, checked, 0)                 /* no decoded instruction starts here */                                 \
  X(Handler, handler, 1)                 /* the instruction's handler */                                          \
  X(Goto, gotoStep, 0)                   /* on to the step `target`: the end of a superinstruction's own steps */ \
  X(Pad, pad, 0)                         /* PAD */                                                                \
  X(Pop, pop, 1)                         /* POP */                                                                \
  X(PushInt, pushInt, 1)                 /* PUSH_INT8, PUSH_INT16, PUSH_INT32 */                                  \
  X(PushString, pushString, 1)           /* PUSH_SHORT_STRING, PUSH_STRING */                                     \
  X(PushReal, pushReal, 1)               /* PUSH_VALUE of a Real */                                               \
  X(LoadSlot, loadSlot, 1)               /* LOAD_SLOT */                                                          \
  X(ArgSlot, argSlot, 1)                 /* ARG_SLOT */                                                           \
  X(ReturnValue, returnValue, 1)         /* RETURN_VALUE */                                                       \
  X(Binary, binary, 1)                   /* BINARY */                                                             \
  X(Plus, plus, 1)                       /* PLUS */                                                               \
  X(Jump, jump, 1)                       /* JUMP */                                                               \
  X(JumpIfFalse, jumpIfFalse, 1)         /* JUMP_IF_FALSE */                                                      \
  X(JumpIfTrue, jumpIfTrue, 1)           /* JUMP_IF_TRUE */                                                       \
  X(StoreSlot, storeSlot, 3)             /* PLACE_SLOT, ASSIGN, POP: the statement `x = value` */                 \
  X(SlotConstBinary, slotConstBinary, 3) /* LOAD_SLOT, PUSH_INT*, BINARY: `x < 10`, `i % 7` */                    \
  X(SlotConstPlus, slotConstPlus, 3)     /* LOAD_SLOT, PUSH_INT*, PLUS: `i + 1` */                                \
  X(ConstBinary, constBinary, 2)         /* PUSH_INT*, BINARY */                                                  \
  X(ConstPlus, constPlus, 2)             /* PUSH_INT*, PLUS */                                                    \
  X(SlotConstJump, slotConstJump, 4)     /* LOAD_SLOT, PUSH_INT*, BINARY comparing, JUMP_IF_FALSE or              \
                                            JUMP_IF_TRUE: `while i < 10` */                                       \
  X(SlotSlotJump, slotSlotJump, 4)       /* LOAD_SLOT, LOAD_SLOT, BINARY comparing, JUMP_IF_FALSE or              \
                                            JUMP_IF_TRUE: `while i < n` */                                        \
  X(JumpToTest, jumpToTest, 1)           /* JUMP to a SlotConstJump or SlotSlotJump: a loop's way back */         \
  X(ConstSlotJump, constSlotJump, 4)     /* PUSH_INT*, LOAD_SLOT, BINARY comparing, JUMP_IF_FALSE or              \
                                            JUMP_IF_TRUE: `if 0 < n` */                                           \
  X(ConstCompareJump, constCompareJump, 3) /* PUSH_INT*, BINARY comparing, JUMP_IF_FALSE or JUMP_IF_TRUE:         \
                                              `if len(t) == 0` */                                                 \
  X(CompareJump, compareJump, 2)         /* BINARY comparing, JUMP_IF_FALSE or JUMP_IF_TRUE: `if r < a[i]` */     \
  X(SlotConstStore, slotConstStore, 6)   /* LOAD_SLOT, PUSH_INT*, BINARY or PLUS, PLACE_SLOT, ASSIGN, POP:        \
                                            `i = i * 2` */                                                        \
  X(SlotAddStore, slotAddStore, 6)       /* the same with + or -: `i = i + 1` */                                  \
  X(SlotSlotStore, slotSlotStore, 6)     /* LOAD_SLOT, LOAD_SLOT, BINARY or PLUS, PLACE_SLOT, ASSIGN, POP:        \
                                            `s = s + i` */                                                        \
  X(SlotInnerStore, slotInnerStore, 8)   /* LOAD_SLOT, LOAD_SLOT, PUSH_INT*, BINARY or PLUS, then + or -,         \
                                            PLACE_SLOT, ASSIGN, POP: `s = s + i % 7` */                           \
  X(OperatorStore, operatorStore, 4)     /* BINARY or PLUS, PLACE_SLOT, ASSIGN, POP: `s = s + x` */               \
  X(SlotSlotBinary, slotSlotBinary, 3)   /* LOAD_SLOT, LOAD_SLOT, BINARY or PLUS: `x * y` */                      \
  X(SlotBinary, slotBinary, 2)           /* LOAD_SLOT, BINARY or PLUS: `... * y` */                               \
  X(SlotBinaryStore, slotBinaryStore, 5) /* LOAD_SLOT, BINARY or PLUS, PLACE_SLOT, ASSIGN, POP: `x = ... + y` */  \
  X(MakeTemporary, makeTemporary, 1)     /* MAKE_TEMPORARY */                                                     \
  X(ArgValue, argValue, 1)               /* ARG_VALUE */                                                          \
  X(LoadIndex, loadIndex, 1)             /* LOAD_INDEX */                                                         \
  X(PlaceIndex, placeIndex, 1)           /* PLACE_INDEX */                                                        \
  X(ArgIndex, argIndex, 1)               /* ARG_INDEX */                                                          \
  X(LoadField, loadField, 1)             /* LOAD_FIELD */                                                         \
  X(Assign, assign, 1)                   /* ASSIGN */                                                             \
  X(SlotIndex, slotIndex, 3)             /* LOAD_SLOT, LOAD_SLOT, LOAD_INDEX: `a[i]` */                           \
  X(SlotIndexStore, slotIndexStore, 5)   /* LOAD_SLOT, LOAD_SLOT, PLACE_INDEX, ASSIGN, POP: `a[i] = value` */     \
  X(SlotField, slotField, 2)             /* LOAD_SLOT, LOAD_FIELD: `t.x` */                                       \
  X(SlotFieldStore, slotFieldStore, 4)   /* LOAD_SLOT, PLACE_FIELD, ASSIGN, POP: `t.x = value` */                 \
  X(PushThis, pushThis, 1)               /* PUSH_THIS */                                                          \
  X(ThisField, thisField, 2)             /* PUSH_THIS, LOAD_FIELD: `this.x` */                                    \
  X(ThisFieldStore, thisFieldStore, 4)   /* PUSH_THIS, PLACE_FIELD, ASSIGN, POP: `this.x = value` */              \
  X(CallByName, callByName, 1)           /* CALL or CALL_TAG with positional arguments only and no body */         \
  X(CallMethod, callMethod, 1)           /* CALL_METHOD or CALL_METHOD_EXPR, the same */

enum class Exec : std::uint8_t {
#define KORVEX_EXEC_ENUM(name, label, instructions) name,
  KORVEX_EXEC_KINDS(KORVEX_EXEC_ENUM)
#undef KORVEX_EXEC_ENUM
  Count,
};

// The second slot a step reads: SlotInnerStore's `slot op constant`, and
// the right operand of SlotSlotStore and SlotSlotBinary (op unused).
struct InnerOperation {
  std::uint16_t slot;
  std::uint8_t op;
};

// What a CallByName step found under its name, or a CallMethod step in the
// class of its object: a procedure it can call without the general binding
// (plainCallee in binding.cpp), or none. It holds while the definition table
// keeps the generation it was found in (and for a method, for objects of
// the same class); 0 until the step first runs. Like the execution form, it
// lives as long as the request that runs the unit.
struct CallCache {
  HeaderRef callee;
  std::uint64_t generation;
  const ClassHeader *classRef;
};

// One step: its way and what its fast path needs of its instructions.
struct ExecStep {
  Exec kind;
  // BINARY's operator; Plus for PLUS (SlotInnerStore: the outer one). For
  // the steps comparing for a jump: the outcomes of the comparison that
  // take the jump (bit 2 less, bit 1 equal, bit 0 greater).
  std::uint8_t op;
  bool whenTrue;          // the step's conditional jump is JUMP_IF_TRUE
  bool backward;          // the jump goes back (a loop round)
  // The slot LOAD_SLOT or ARG_SLOT reads, or PLACE_SLOT writes where nothing
  // is read; CallByName, CallMethod: the number of arguments.
  std::uint16_t slot;
  // The slot PLACE_SLOT writes behind a LOAD_SLOT; SlotSlotJump, SlotIndex,
  // SlotIndexStore: the second slot read; ArgSlot: the argument's name;
  // CallByName, CallMethod: the name called; LoadField, SlotField,
  // SlotFieldStore, ThisField, ThisFieldStore: the field's name.
  std::uint16_t store;
  std::int32_t constant;  // the Integer constant of PUSH_INT* (SlotAddStore: negated for -)
  std::uint32_t offset;   // of the step's first instruction in the code
  union {
    std::int32_t target;             // the step the jump (or Goto) goes on with; -1 when the code has none there
    std::uint32_t instructionLength; // Handler: the length of its instruction, decoded already
    InnerOperation inner;            // SlotSlotStore, SlotInnerStore, SlotSlotBinary: the second slot read
    CallCache *call;                 // CallByName, CallMethod
    double real;                     // PushReal: the constant
  };
};

struct ExecForm {
  const ExecStep *steps;
  // One per code byte and one for the end: the step running the instruction
  // that starts there; -1 where none does.
  const std::int32_t *stepAt;
};

ExecForm remakeExecForm(RequestContext &ctx, CodeUnit &unit);

// The unit's execution form, made or made again when its code changed
// since.
inline ExecForm execForm(RequestContext &ctx, CodeUnit &unit) {
  if (unit.execSteps && unit.execCode == unit.code && unit.execLength == unit.length)
    return {unit.execSteps, unit.execStepAt};
  return remakeExecForm(ctx, unit);
}

// The step running the instruction at `offset`, null where none does.
inline const ExecStep *stepAtOffset(const ExecForm &form, const CodeUnit &unit, std::uint32_t offset) {
  if (offset > unit.length) return nullptr;
  std::int32_t index = form.stepAt[offset];
  return index < 0 ? nullptr : form.steps + index;
}
