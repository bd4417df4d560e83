#include "interp/exec_form.h"

#include <algorithm>
#include <new>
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
  case Op::PUSH_VALUE: return Exec::PushReal;
  case Op::LOAD_SLOT: return Exec::LoadSlot;
  case Op::ARG_SLOT: return Exec::ArgSlot;
  case Op::RETURN_VALUE: return Exec::ReturnValue;
  case Op::BINARY: return Exec::Binary;
  case Op::PLUS: return Exec::Plus;
  case Op::JUMP: return Exec::Jump;
  case Op::JUMP_IF_FALSE: return Exec::JumpIfFalse;
  case Op::JUMP_IF_TRUE: return Exec::JumpIfTrue;
  case Op::LOAD_INDEX: return Exec::LoadIndex;
  case Op::PLACE_INDEX: return Exec::PlaceIndex;
  case Op::ARG_INDEX: return Exec::ArgIndex;
  case Op::ARG_VALUE: return Exec::ArgValue;
  case Op::LOAD_FIELD: return Exec::LoadField;
  case Op::ASSIGN: return Exec::Assign;
  case Op::MAKE_TEMPORARY: return Exec::MakeTemporary;
  case Op::PUSH_THIS: return Exec::PushThis;
  case Op::CALL:
  case Op::CALL_TAG: return Exec::CallByName;
  case Op::CALL_METHOD:
  case Op::CALL_METHOD_EXPR: return Exec::CallMethod;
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
// `operators` holds the operator of each BINARY and PLUS (0 elsewhere); the
// sequence ends before instruction `limit`.
Exec choose(const std::vector<Op> &ops, const std::vector<std::uint8_t> &operators, std::size_t at, std::size_t limit) {
  auto is = [&](std::size_t i, Op op) { return at + i < limit && ops[at + i] == op; };
  auto comparesAt = [&](std::size_t i) { return is(i, Op::BINARY) && isComparison(operators[at + i]); };
  auto addsAt = [&](std::size_t i) { return (is(i, Op::BINARY) || is(i, Op::PLUS)) && isAdditive(operators[at + i]); };
  auto isInt = [&](std::size_t i) { return at + i < limit && isPushInt(ops[at + i]); };
  auto isStore = [&](std::size_t i) { return is(i, Op::PLACE_SLOT) && is(i + 1, Op::ASSIGN) && is(i + 2, Op::POP); };
  auto isOperator = [&](std::size_t i) { return is(i, Op::BINARY) || is(i, Op::PLUS); };
  auto isConditional = [&](std::size_t i) { return is(i, Op::JUMP_IF_FALSE) || is(i, Op::JUMP_IF_TRUE); };
  Op op = ops[at];
  if (op == Op::LOAD_SLOT && is(1, Op::LOAD_SLOT)) {
    if (isInt(2) && isOperator(3) && addsAt(4) && isStore(5)) return Exec::SlotInnerStore;
    if (comparesAt(2) && isConditional(3)) return Exec::SlotSlotJump;
    if (isOperator(2) && isStore(3)) return Exec::SlotSlotStore;
    if (is(2, Op::PLACE_INDEX) && is(3, Op::ASSIGN) && is(4, Op::POP)) return Exec::SlotIndexStore;
    if (is(2, Op::LOAD_INDEX)) return Exec::SlotIndex;
  }
  if (op == Op::LOAD_SLOT && is(1, Op::PLACE_FIELD) && is(2, Op::ASSIGN) && is(3, Op::POP))
    return Exec::SlotFieldStore;
  if (op == Op::LOAD_SLOT && is(1, Op::LOAD_FIELD)) return Exec::SlotField;
  if (op == Op::PUSH_THIS && is(1, Op::PLACE_FIELD) && is(2, Op::ASSIGN) && is(3, Op::POP)) return Exec::ThisFieldStore;
  if (op == Op::PUSH_THIS && is(1, Op::LOAD_FIELD)) return Exec::ThisField;
  if (op == Op::LOAD_SLOT && isInt(1) && comparesAt(2) && isConditional(3)) return Exec::SlotConstJump;
  if (isPushInt(op) && is(1, Op::LOAD_SLOT) && comparesAt(2) && isConditional(3)) return Exec::ConstSlotJump;
  if (isPushInt(op) && comparesAt(1) && isConditional(2)) return Exec::ConstCompareJump;
  if (comparesAt(0) && isConditional(1)) return Exec::CompareJump;
  if (op == Op::LOAD_SLOT && isInt(1) && addsAt(2) && isStore(3)) return Exec::SlotAddStore;
  if (op == Op::LOAD_SLOT && isInt(1) && (is(2, Op::BINARY) || is(2, Op::PLUS)) && isStore(3))
    return Exec::SlotConstStore;
  if ((op == Op::BINARY || op == Op::PLUS) && isStore(1)) return Exec::OperatorStore;
  if (op == Op::LOAD_SLOT && isOperator(1) && isStore(2)) return Exec::SlotBinaryStore;
  if (op == Op::PLACE_SLOT && is(1, Op::ASSIGN) && is(2, Op::POP)) return Exec::StoreSlot;
  if (op == Op::LOAD_SLOT && isInt(1) && is(2, Op::BINARY)) return Exec::SlotConstBinary;
  if (op == Op::LOAD_SLOT && isInt(1) && is(2, Op::PLUS)) return Exec::SlotConstPlus;
  if (op == Op::LOAD_SLOT && is(1, Op::LOAD_SLOT) && isOperator(2)) return Exec::SlotSlotBinary;
  if (op == Op::LOAD_SLOT && isOperator(1)) return Exec::SlotBinary;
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

constexpr std::uint8_t kInstructionsOf[] = {
#define KORVEX_EXEC_COUNT(name, label, instructions) instructions,
    KORVEX_EXEC_KINDS(KORVEX_EXEC_COUNT)
#undef KORVEX_EXEC_COUNT
};

// A call instruction without an environment body whose arguments are all
// positional.
bool positionalWithoutBody(const std::uint8_t *call) {
  if (callBodyEnd(call) != 0) return false;
  for (int i = 0; i < callArgumentCount(call); ++i)
    if (callArgumentName(call, i) != kNoIdent) return false;
  return true;
}

// The step of `kind` that starts with instruction `i`. Jump targets are
// left as code offsets (-1 outside the code) for the walk to turn into steps.
ExecStep stepOf(Exec kind, const std::uint8_t *code, std::uint32_t length, const std::vector<Instruction> &ins,
                std::size_t i) {
  ExecStep o{};
  o.kind = kind;
  o.offset = ins[i].offset;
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
  case Exec::Handler: o.instructionLength = ins[i].length; break;
  case Exec::LoadSlot: o.slot = slotAt(0); break;
  case Exec::ArgSlot:
    o.slot = slotAt(0);
    o.store = readU16(code + ins[i].offset + 4);
    break;
  case Exec::PushInt: o.constant = constantAt(0); break;
  case Exec::PushReal: {
    // Other constants are rare: their handler pushes them.
    Value v;
    if (decodeValueConstant(code + ins[i].offset + 1, v) && v.type == ValueType::Real) {
      o.real = v.real;
    } else {
      o.kind = Exec::Handler;
      o.instructionLength = ins[i].length;
    }
    break;
  }
  case Exec::Binary:
  case Exec::Plus: o.op = operatorOf(0); break;
  case Exec::Jump:
  case Exec::JumpToTest:
  case Exec::JumpIfFalse:
  case Exec::JumpIfTrue: jumpOf(0); break;
  case Exec::StoreSlot: o.slot = slotAt(0); break;
  case Exec::SlotConstBinary:
  case Exec::SlotConstPlus: slotConstant(); break;
  case Exec::ConstBinary:
  case Exec::ConstPlus:
    o.constant = constantAt(0);
    o.op = operatorOf(1);
    break;
  case Exec::SlotConstJump:
    slotConstant();
    jumpOf(3);
    o.op = jumpOutcomes(o.op, o.whenTrue);
    break;
  case Exec::SlotAddStore:
    slotConstant();
    if (o.op == static_cast<std::uint8_t>(Operator::Minus))
      o.constant = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(o.constant));
    o.store = slotAt(3);
    break;
  case Exec::SlotConstStore:
    slotConstant();
    o.store = slotAt(3);
    break;
  case Exec::OperatorStore:
    o.op = operatorOf(0);
    o.slot = slotAt(1);
    break;
  case Exec::SlotSlotBinary:
    o.slot = slotAt(0);
    o.inner = {slotAt(1), 0};
    o.op = operatorOf(2);
    break;
  case Exec::SlotBinary:
    o.slot = slotAt(0);
    o.op = operatorOf(1);
    break;
  case Exec::SlotBinaryStore:
    o.slot = slotAt(0);
    o.op = operatorOf(1);
    o.store = slotAt(2);
    break;
  case Exec::LoadField: o.store = slotAt(0); break;
  case Exec::SlotIndex:
  case Exec::SlotIndexStore:
  case Exec::SlotField:
  case Exec::SlotFieldStore:
    o.slot = slotAt(0);
    o.store = slotAt(1);
    break;
  case Exec::ThisField:
  case Exec::ThisFieldStore: o.store = slotAt(1); break;
  case Exec::CallByName:
  case Exec::CallMethod: {
    const std::uint8_t *call = code + ins[i].offset;
    if (!positionalWithoutBody(call)) {
      o.kind = Exec::Handler;
      o.instructionLength = ins[i].length;
      break;
    }
    o.slot = callArgumentCount(call);
    o.store = callName(call);
    break;
  }
  case Exec::ConstSlotJump:
    o.constant = constantAt(0);
    o.slot = slotAt(1);
    jumpOf(3);
    o.op = jumpOutcomes(operatorOf(2), o.whenTrue);
    break;
  case Exec::ConstCompareJump:
    o.constant = constantAt(0);
    jumpOf(2);
    o.op = jumpOutcomes(operatorOf(1), o.whenTrue);
    break;
  case Exec::CompareJump:
    jumpOf(1);
    o.op = jumpOutcomes(operatorOf(0), o.whenTrue);
    break;
  case Exec::SlotSlotJump:
    o.slot = slotAt(0);
    o.store = slotAt(1);
    jumpOf(3);
    o.op = jumpOutcomes(operatorOf(2), o.whenTrue);
    break;
  case Exec::SlotSlotStore:
    o.slot = slotAt(0);
    o.inner = {slotAt(1), 0};
    o.op = operatorOf(2);
    o.store = slotAt(3);
    break;
  case Exec::SlotInnerStore:
    o.slot = slotAt(0);
    o.inner = {slotAt(1), operatorOf(3)};
    o.constant = constantAt(2);
    o.op = operatorOf(4);
    o.store = slotAt(5);
    break;
  default: break;
  }
  return o;
}

bool jumps(Exec kind) {
  switch (kind) {
  case Exec::Jump:
  case Exec::JumpToTest:
  case Exec::JumpIfFalse:
  case Exec::JumpIfTrue:
  case Exec::SlotConstJump:
  case Exec::SlotSlotJump:
  case Exec::ConstSlotJump:
  case Exec::ConstCompareJump:
  case Exec::CompareJump: return true;
  default: return false;
  }
}

// The walk over the decoded code that lays out the steps.
struct FormBuilder {
  const std::uint8_t *code;
  std::uint32_t length;
  std::vector<Instruction> ins; // without the PADs
  std::vector<Op> ops;
  std::vector<std::uint8_t> operators;
  std::vector<std::uint32_t> pads; // offsets of the PADs
  std::uint32_t decodedEnd = 0;    // behind the last decoded instruction
  std::vector<ExecStep> steps;

  void decode() {
    // Instructions are decoded from the start until the first byte that is
    // none; from there on no step runs the code.
    for (std::uint32_t at = 0; at < length;) {
      Instruction one;
      if (!decodeInstruction(code, length, at, one)) break;
      if (one.op == Op::PAD) {
        pads.push_back(at);
      } else {
        ins.push_back(one);
        ops.push_back(one.op);
        operators.push_back(one.op == Op::BINARY || one.op == Op::PLUS ? operatorAt(code + at) : 0);
      }
      at += one.length;
      decodedEnd = at;
    }
  }

  void addPad(std::uint32_t offset) {
    ExecStep pad{};
    pad.kind = Exec::Pad;
    pad.offset = offset;
    steps.push_back(pad);
  }

  // The PADs in [from, to) as steps.
  void addPads(std::uint32_t from, std::uint32_t to) {
    for (auto p = std::lower_bound(pads.begin(), pads.end(), from); p != pads.end() && *p < to; ++p) addPad(*p);
  }

  // A superinstruction: the instructions [first, end), and the step behind it.
  struct Fused {
    std::size_t first, end;
    std::int32_t after;
  };

  // The steps of the instructions [first, end) in code order, with the PADs
  // between them up to `padsEnd`; adds the superinstructions made to `fused`.
  void layOut(std::size_t first, std::size_t end, std::uint32_t padsEnd, std::vector<Fused> &fused) {
    for (std::size_t i = first; i < end;) {
      Exec kind = choose(ops, operators, i, end);
      std::size_t count = kInstructionsOf[static_cast<std::size_t>(kind)];
      steps.push_back(stepOf(kind, code, length, ins, i));
      // The PADs inside run with the step.
      std::uint32_t stepEnd = ins[i + count - 1].offset + ins[i + count - 1].length;
      if (count > 1) fused.push_back({i, i + count, static_cast<std::int32_t>(steps.size())});
      i += count;
      addPads(stepEnd, i < end ? ins[i].offset : padsEnd);
    }
  }

  ExecForm build(RequestContext &ctx) {
    decode();
    // The steps of the code in code order.
    std::vector<Fused> fused;
    if (!ins.empty()) addPads(0, ins[0].offset);
    layOut(0, ins.size(), decodedEnd, fused);
    // Running off the decoded code is checked.
    ExecStep end{};
    end.kind = Exec::Checked;
    end.offset = decodedEnd;
    steps.push_back(end);
    std::size_t checkedEnd = steps.size() - 1;
    // Behind them each superinstruction's instructions but the first, and a
    // Goto to the step behind it; superinstructions among those get theirs
    // in turn.
    for (std::size_t f = 0; f < fused.size(); ++f) {
      Fused one = fused[f];
      addPads(ins[one.first].offset, ins[one.first + 1].offset);
      layOut(one.first + 1, one.end, ins[one.end - 1].offset, fused);
      ExecStep back{};
      back.kind = Exec::Goto;
      back.offset = ins[one.end - 1].offset;
      back.target = one.after;
      steps.push_back(back);
    }

    auto *stepAt = static_cast<std::int32_t *>(poolAlloc(ctx, sizeof(std::int32_t) * (std::size_t{length} + 1)));
    for (std::uint32_t i = 0; i <= length; ++i) stepAt[i] = -1;
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (i != checkedEnd && steps[i].kind != Exec::Goto) stepAt[steps[i].offset] = static_cast<std::int32_t>(i);
    for (ExecStep &step : steps) {
      if (!jumps(step.kind) || step.target < 0) continue;
      step.target = stepAt[step.target];
      // A jump back to a loop's test runs the test at once.
      if (step.kind == Exec::Jump && step.target >= 0 &&
          (steps[step.target].kind == Exec::SlotConstJump || steps[step.target].kind == Exec::SlotSlotJump))
        step.kind = Exec::JumpToTest;
    }
    // Each call site gets a record of what its name stood for.
    auto isCall = [](const ExecStep &s) { return s.kind == Exec::CallByName || s.kind == Exec::CallMethod; };
    std::size_t calls = std::count_if(steps.begin(), steps.end(), isCall);
    auto *cache = calls ? static_cast<CallCache *>(heapBlock(ctx, sizeof(CallCache) * calls)) : nullptr;
    for (ExecStep &step : steps)
      if (isCall(step)) step.call = new (cache++) CallCache{};
    auto *copy = static_cast<ExecStep *>(heapBlock(ctx, sizeof(ExecStep) * steps.size()));
    std::copy(steps.begin(), steps.end(), copy);
    return {copy, stepAt};
  }
};

} // namespace

ExecForm remakeExecForm(RequestContext &ctx, CodeUnit &unit) {
  FormBuilder builder{unit.code, unit.length, {}, {}, {}, {}, 0, {}};
  ExecForm form = builder.build(ctx);
  unit.execSteps = form.steps;
  unit.execStepAt = form.stepAt;
  unit.execCode = unit.code;
  unit.execLength = unit.length;
  return form;
}
