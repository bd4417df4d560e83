#include "interp/exec_form.h"

#include <vector>

#include "codegen/code_unit.h"
#include "codegen/instruction.h"
#include "interp/pool.h"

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

// The way to run the instruction `at` of the decoded sequence `ops`, with
// the instructions behind it where they form one of the frequent sequences.
Exec choose(const std::vector<Op> &ops, std::size_t at) {
  auto is = [&](std::size_t i, Op op) { return at + i < ops.size() && ops[at + i] == op; };
  auto isInt = [&](std::size_t i) { return at + i < ops.size() && isPushInt(ops[at + i]); };
  auto isStore = [&](std::size_t i) { return is(i, Op::PLACE_SLOT) && is(i + 1, Op::ASSIGN) && is(i + 2, Op::POP); };
  Op op = ops[at];
  if (op == Op::LOAD_SLOT && isInt(1) && is(2, Op::BINARY) && (is(3, Op::JUMP_IF_FALSE) || is(3, Op::JUMP_IF_TRUE)))
    return Exec::SlotConstJump;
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

Exec *buildExecForm(RequestContext &ctx, const std::uint8_t *code, std::uint32_t length) {
  // One entry more than the code: running off its end is checked too.
  auto *exec = static_cast<Exec *>(poolAlloc(ctx, std::size_t{length} + 1));
  for (std::uint32_t i = 0; i <= length; ++i) exec[i] = Exec::Checked;
  // Instructions are decoded from the start until the first byte that is
  // none; from there on every byte stays Checked.
  std::vector<std::uint32_t> starts;
  std::vector<Op> ops;
  // PADs stand between the instructions of a sequence; the loop steps over
  // them, so the sequences are matched without them.
  for (std::uint32_t at = 0; at < length;) {
    Instruction ins;
    if (!decodeInstruction(code, length, at, ins)) break;
    if (ins.op == Op::PAD) {
      exec[at] = Exec::Pad;
    } else {
      starts.push_back(at);
      ops.push_back(ins.op);
    }
    at += ins.length;
  }
  for (std::size_t i = 0; i < starts.size(); ++i) exec[starts[i]] = choose(ops, i);
  return exec;
}

} // namespace

const Exec *execForm(RequestContext &ctx, CodeUnit &unit) {
  if (!unit.exec || unit.execCode != unit.code || unit.execLength != unit.length) {
    unit.exec = buildExecForm(ctx, unit.code, unit.length);
    unit.execCode = unit.code;
    unit.execLength = unit.length;
  }
  return unit.exec;
}
