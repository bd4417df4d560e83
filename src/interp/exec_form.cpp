#include "interp/exec_form.h"

#include <vector>

#include "codegen/code_bytes.h"
#include "codegen/code_unit.h"
#include "codegen/instruction.h"
#include "core/pool.h"
#include "interp/operators.h"

namespace {

bool isPushInt(Op op) { return op == Op::PUSH_INT8 || op == Op::PUSH_INT16 || op == Op::PUSH_INT32; }

Exec single(Op op) {
  switch (op) {
  case Op::PAD: return Exec::Pad;
  case Op::POP: return Exec::Pop;
  case Op::PUSH_INT8:
  case Op::PUSH_INT16:
  case Op::PUSH_INT32: return Exec::PushInt;
  case Op::PUSH_SHORT_STRING:
  case Op::PUSH_STRING: return Exec::PushString;
  case Op::LOAD_SLOT: return Exec::LoadSlot;
  case Op::BINARY: return Exec::Binary;
  case Op::PLUS: return Exec::Plus;
  case Op::JUMP: return Exec::Jump;
  case Op::JUMP_IF_FALSE: return Exec::JumpIfFalse;
  case Op::JUMP_IF_TRUE: return Exec::JumpIfTrue;
  default: return Exec::Handler;
  }
}

bool isComparison(std::uint8_t op) {
  switch (static_cast<Operator>(op)) {
  case Operator::Less:
  case Operator::Greater:
  case Operator::LessEqual:
  case Operator::GreaterEqual:
  case Operator::Equal:
  case Operator::NotEqual: return true;
  default: return false;
  }
}

bool isAdditive(std::uint8_t op) { return op == static_cast<std::uint8_t>(Operator::Plus) || op == static_cast<std::uint8_t>(Operator::Minus); }

// The outcomes of comparing two Integers (bit 2 less, bit 1 equal, bit 0
// greater) for which the comparison `op` holds.
std::uint8_t outcomesHolding(std::uint8_t op) {
  switch (static_cast<Operator>(op)) {
  case Operator::Less: return 0b100;
  case Operator::LessEqual: return 0b110;
  case Operator::Greater: return 0b001;
  case Operator::GreaterEqual: return 0b011;
  case Operator::Equal: return 0b010;
  default: return 0b101; // NotEqual
  }
}

// The way to run the instruction `at` of the decoded sequence `ops`, with
// the instructions behind it where they form one of the frequent sequences.
// `operators` holds the operator of each BINARY and PLUS (0 elsewhere).
Exec choose(const std::vector<Op> &ops, const std::vector<std::uint8_t> &operators, std::size_t at) {
  auto is = [&](std::size_t i, Op op) { return at + i < ops.size() && ops[at + i] == op; };
  auto comparesAt = [&](std::size_t i) { return is(i, Op::BINARY) && isComparison(operators[at + i]); };
  auto addsAt = [&](std::size_t i) { return (is(i, Op::BINARY) || is(i, Op::PLUS)) && isAdditive(operators[at + i]); };
  auto isInt = [&](std::size_t i) { return at + i < ops.size() && isPushInt(ops[at + i]); };
  auto isStore = [&](std::size_t i) { return is(i, Op::PLACE_SLOT) && is(i + 1, Op::ASSIGN) && is(i + 2, Op::POP); };
  auto isOperator = [&](std::size_t i) { return is(i, Op::BINARY) || is(i, Op::PLUS); };
  auto isConditional = [&](std::size_t i) { return is(i, Op::JUMP_IF_FALSE) || is(i, Op::JUMP_IF_TRUE); };
  Op op = ops[at];
  if (op == Op::LOAD_SLOT && is(1, Op::LOAD_SLOT)) {
    if (isInt(2) && isOperator(3) && addsAt(4) && isStore(5)) return Exec::SlotInnerStore;
    if (comparesAt(2) && isConditional(3)) return Exec::SlotSlotJump;
    if (isOperator(2) && isStore(3)) return Exec::SlotSlotStore;
  }
  if (op == Op::LOAD_SLOT && isInt(1) && comparesAt(2) && isConditional(3)) return Exec::SlotConstJump;
  if (op == Op::LOAD_SLOT && isInt(1) && addsAt(2) && isStore(3)) return Exec::SlotAddStore;
  if (op == Op::LOAD_SLOT && isInt(1) && (is(2, Op::BINARY) || is(2, Op::PLUS)) && isStore(3))
    return Exec::SlotConstStore;
  if (op == Op::PLUS && isStore(1)) return Exec::PlusStore;
  if (op == Op::PLACE_SLOT && is(1, Op::ASSIGN) && is(2, Op::POP)) return Exec::StoreSlot;
  if (op == Op::LOAD_SLOT && isInt(1) && is(2, Op::BINARY)) return Exec::SlotConstBinary;
  if (op == Op::LOAD_SLOT && isInt(1) && is(2, Op::PLUS)) return Exec::SlotConstPlus;
  if (isPushInt(op) && is(1, Op::BINARY)) return Exec::ConstBinary;
  if (isPushInt(op) && is(1, Op::PLUS)) return Exec::ConstPlus;
  return single(op);
}

std::int32_t intConstantAt(const std::uint8_t *at) {
  switch (static_cast<Op>(*at)) {
  case Op::PUSH_INT8: return static_cast<std::int8_t>(at[1]);
  case Op::PUSH_INT16: return readI16(at + 2);
  default: return readI32(at + 2);
  }
}

// The operator of a BINARY or PLUS.
std::uint8_t operatorAt(const std::uint8_t *at) {
  return *at == static_cast<std::uint8_t>(Op::PLUS) ? static_cast<std::uint8_t>(Operator::Plus) : at[1];
}

// The outcomes of comparing (outcomesHolding) for which a comparison `op`
// followed by JUMP_IF_TRUE (whenTrue) or JUMP_IF_FALSE jumps.
std::uint8_t jumpOutcomes(std::uint8_t op, bool whenTrue) {
  std::uint8_t holding = outcomesHolding(op);
  return whenTrue ? holding : static_cast<std::uint8_t>(~holding & 0b111);
}

// The operands of the step of `kind` that starts with instruction `i`.
StepOperands operandsOf(Exec kind, const std::uint8_t *code, std::uint32_t length, const std::vector<Instruction> &ins,
                        std::size_t i) {
  StepOperands o{};
  // The step ends behind its `count`th instruction (PADs between included).
  auto through = [&](std::size_t count) {
    const Instruction &last = ins[i + count - 1];
    o.length = static_cast<std::uint8_t>(last.offset + last.length - ins[i].offset);
  };
  auto jumpOf = [&](std::size_t k) {
    const std::uint8_t *jump = code + ins[i + k].offset;
    std::int32_t distance = readI16(jump + 2);
    std::int64_t target = static_cast<std::int64_t>(ins[i + k].offset) + distance;
    o.target = target >= 0 && target < length ? static_cast<std::int32_t>(target) : -1;
    o.backward = distance <= 0;
    o.whenTrue = *jump == static_cast<std::uint8_t>(Op::JUMP_IF_TRUE);
  };
  auto slotAt = [&](std::size_t k) { return readU16(code + ins[i + k].offset + 2); };
  auto constantAt = [&](std::size_t k) { return intConstantAt(code + ins[i + k].offset); };
  auto operatorOf = [&](std::size_t k) { return operatorAt(code + ins[i + k].offset); };
  // LOAD_SLOT, PUSH_INT*, then BINARY or PLUS.
  auto slotConstant = [&] {
    o.slot = slotAt(0);
    o.constant = constantAt(1);
    o.op = operatorOf(2);
  };
  switch (kind) {
  case Exec::PushInt:
    o.constant = constantAt(0);
    through(1);
    break;
  case Exec::Binary:
  case Exec::Plus:
    o.op = operatorOf(0);
    through(1);
    break;
  case Exec::Jump:
  case Exec::JumpToTest:
  case Exec::JumpIfFalse:
  case Exec::JumpIfTrue:
    jumpOf(0);
    through(1);
    break;
  case Exec::StoreSlot:
    o.slot = slotAt(0);
    through(3);
    break;
  case Exec::SlotConstBinary:
  case Exec::SlotConstPlus:
    slotConstant();
    through(3);
    break;
  case Exec::ConstBinary:
  case Exec::ConstPlus:
    o.constant = constantAt(0);
    o.op = operatorOf(1);
    through(2);
    break;
  case Exec::SlotConstJump:
    slotConstant();
    jumpOf(3);
    o.op = jumpOutcomes(o.op, o.whenTrue);
    through(4);
    break;
  case Exec::SlotAddStore:
    slotConstant();
    if (o.op == static_cast<std::uint8_t>(Operator::Minus))
      o.constant = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(o.constant));
    o.store = slotAt(3);
    through(6);
    break;
  case Exec::SlotConstStore:
    slotConstant();
    o.store = slotAt(3);
    through(6);
    break;
  case Exec::PlusStore:
    o.slot = slotAt(1);
    through(4);
    break;
  case Exec::SlotSlotJump:
    o.slot = slotAt(0);
    o.store = slotAt(1);
    o.op = operatorOf(2);
    jumpOf(3);
    o.op = jumpOutcomes(o.op, o.whenTrue);
    through(4);
    break;
  case Exec::SlotSlotStore:
    o.slot = slotAt(0);
    o.inner = {slotAt(1), 0};
    o.op = operatorOf(2);
    o.store = slotAt(3);
    through(6);
    break;
  case Exec::SlotInnerStore:
    o.slot = slotAt(0);
    o.inner = {slotAt(1), operatorOf(3)};
    o.constant = constantAt(2);
    o.op = operatorOf(4);
    o.store = slotAt(5);
    through(8);
    break;
  default: break;
  }
  return o;
}

ExecForm buildExecForm(RequestContext &ctx, const std::uint8_t *code, std::uint32_t length) {
  // One entry more than the code: running off its end is checked too.
  auto *kinds = static_cast<Exec *>(poolAlloc(ctx, std::size_t{length} + 1));
  for (std::uint32_t i = 0; i <= length; ++i) kinds[i] = Exec::Checked;
  // Only the entries where a fast path starts are ever read.
  auto *operands = static_cast<StepOperands *>(heapBlock(ctx, sizeof(StepOperands) * (std::size_t{length} + 1)));
  // Instructions are decoded from the start until the first byte that is
  // none; from there on every byte stays Checked.
  std::vector<Instruction> ins;
  std::vector<Op> ops;
  std::vector<std::uint8_t> operators;
  // PADs stand between the instructions of a sequence; the loop steps over
  // them, so the sequences are matched without them.
  for (std::uint32_t at = 0; at < length;) {
    Instruction one;
    if (!decodeInstruction(code, length, at, one)) break;
    if (one.op == Op::PAD) {
      kinds[at] = Exec::Pad;
    } else {
      ins.push_back(one);
      ops.push_back(one.op);
      operators.push_back(one.op == Op::BINARY || one.op == Op::PLUS ? operatorAt(code + at) : 0);
    }
    at += one.length;
  }
  for (std::size_t i = 0; i < ins.size(); ++i) kinds[ins[i].offset] = choose(ops, operators, i);
  // A jump back to a loop's test runs the test at once.
  for (const Instruction &one : ins) {
    if (kinds[one.offset] != Exec::Jump) continue;
    std::int64_t target = static_cast<std::int64_t>(one.offset) + readI16(code + one.offset + 2);
    if (target >= 0 && target < length && (kinds[target] == Exec::SlotConstJump || kinds[target] == Exec::SlotSlotJump))
      kinds[one.offset] = Exec::JumpToTest;
  }
  for (std::size_t i = 0; i < ins.size(); ++i) {
    Exec kind = kinds[ins[i].offset];
    if (kind == Exec::Handler) operands[ins[i].offset].instructionLength = ins[i].length;
    else if (kind != Exec::Pop && kind != Exec::LoadSlot && kind != Exec::PushString)
      operands[ins[i].offset] = operandsOf(kind, code, length, ins, i);
  }
  return {kinds, operands};
}

} // namespace

ExecForm remakeExecForm(RequestContext &ctx, CodeUnit &unit) {
  ExecForm form = buildExecForm(ctx, unit.code, unit.length);
  unit.exec = form.kinds;
  unit.execOperands = form.operands;
  unit.execCode = unit.code;
  unit.execLength = unit.length;
  return form;
}
