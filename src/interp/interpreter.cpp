#include "interp/interpreter.h"

#include "codegen/code_unit.h"
#include "codegen/instruction.h"
#include "codegen/opcodes.h"
#include "debug/abort.h"
#include "interp/frame.h"
#include "interp/handlers.h"
#include "interp/pool.h"
#include "interp/runtime_error.h"
#include "server/context.h"

namespace {

// Per opcode: the bytes its fixed part needs inside the code (low 7 bits)
// and whether it must start at an even offset (kMustAlign). Operands that
// follow the fixed part (texts, strings, call names, bodies) are checked by
// their handlers.
constexpr std::uint8_t kMustAlign = 0x80;

constexpr std::uint8_t operandRule(Layout layout) {
  std::uint32_t need = fixedLength(layout);
  switch (layout) {
  case Layout::ShortString: need = 2; break;
  case Layout::Text:
  case Layout::String: need = 4; break;
  case Layout::Call: need = 2; break;
  default: break;
  }
  if (need == 0) need = 1;
  return static_cast<std::uint8_t>(need | (isAligned(layout) ? kMustAlign : 0));
}

constexpr std::array<std::uint8_t, 256> makeOperandRules() {
  std::array<std::uint8_t, 256> rules{};
  for (auto &r : rules) r = 1;
#define KORVEX_OP_RULE(name, code, layout) rules[code] = operandRule(Layout::layout);
  KORVEX_OPCODES(KORVEX_OP_RULE)
#undef KORVEX_OP_RULE
  return rules;
}
constexpr std::array<std::uint8_t, 256> kOperandRules = makeOperandRules();

constexpr std::array<Handler, 256> makeHandlers() {
  std::array<Handler, 256> table{};
  for (Handler &h : table) h = handleInvalid;
  auto set = [&table](Op op, Handler h) { table[static_cast<std::uint8_t>(op)] = h; };
  // control and bodies
  set(Op::END, handleEnd);
  set(Op::BREAK_OUT, handleBreakOut);
  set(Op::RETURN, handleReturn);
  set(Op::RETURN_VALUE, handleReturnValue);
  set(Op::JUMP, handleJump);
  set(Op::JUMP_FAR, handleJumpFar);
  set(Op::JUMP_IF_TRUE, handleJumpIfTrue);
  set(Op::JUMP_IF_FALSE, handleJumpIfFalse);
  set(Op::OR_ELSE, handleOrElse);
  set(Op::AND_THEN, handleAndThen);
  set(Op::BREAK, handleBreak);
  set(Op::POP, handlePop);
  set(Op::PAD, handlePad);
  // text and output
  set(Op::TEXT, handleText);
  set(Op::PRINT, handlePrint);
  set(Op::PRINT_FORMAT, handlePrintFormat);
  set(Op::PRINT_FORMATTED, handlePrintFormatted);
  set(Op::FIELD_VALUE, handleFieldOutput);
  set(Op::FIELD_NAME, handleFieldOutput);
  // tags with bodies
  set(Op::QUERY, handleQuery);
  set(Op::UPDATE, handleDatabaseTag);
  set(Op::STAMP, handleDatabaseTag);
  set(Op::DATABASE, handleDatabaseTag);
  set(Op::SHELL, handleShell);
  set(Op::INCLUDE, runDynamicInclude);
  set(Op::MAIL, handleMail);
  set(Op::ASSIGN_TEXT, handleAssignText);
  set(Op::WRITEFILE, handleWritefile);
  set(Op::WRITEFILE_MODE, handleWritefile);
  set(Op::FORIN, handleForin);
  // constants
  set(Op::PUSH_NULL, handlePushNull);
  set(Op::PUSH_TRUE, handlePushTrue);
  set(Op::PUSH_FALSE, handlePushFalse);
  set(Op::PUSH_INT8, handlePushInt8);
  set(Op::PUSH_INT16, handlePushInt16);
  set(Op::PUSH_INT32, handlePushInt32);
  set(Op::PUSH_SHORT_STRING, handlePushShortString);
  set(Op::PUSH_STRING, handlePushString);
  set(Op::PUSH_EMPTY_TUPLE, handlePushEmptyTuple);
  set(Op::PUSH_VALUE, handlePushValue);
  // variables, fields and places
  set(Op::LOAD_VAR, handleLoadVar);
  set(Op::LOAD_SLOT, handleLoadSlot);
  set(Op::PLACE_VAR, handlePlaceVar);
  set(Op::PLACE_SLOT, handlePlaceSlot);
  set(Op::LOAD_FIELD, handleLoadField);
  set(Op::PLACE_FIELD, handlePlaceField);
  set(Op::LOAD_INDEX, handleLoadIndex);
  set(Op::PLACE_INDEX, handlePlaceIndex);
  set(Op::REF_VAR, handleRefVar);
  set(Op::REF_SLOT, handleRefSlot);
  set(Op::REF_FIELD, handleRefField);
  set(Op::REF_INDEX, handleRefIndex);
  set(Op::REF_VALUE, handleRefValue);
  set(Op::MAKE_TEMPORARY, handleMakeTemporary);
  set(Op::ASSIGN, handleAssign);
  set(Op::ASSIGN_REVERSED, handleAssignReversed);
  set(Op::PUSH_THIS, handleObjectRef);
  set(Op::PUSH_PARENT, handleObjectRef);
  set(Op::PUSH_CREATOR, handleObjectRef);
  set(Op::PUSH_BODY, handleObjectRef);
  set(Op::PUSH_LOCALS, handleObjectRef);
  // operators
  set(Op::BINARY, handleBinary);
  set(Op::PLUS, handlePlus);
  set(Op::UNARY, handleUnary);
  // calls and procedures
  set(Op::CALL_BUILTIN, handleCallBuiltin);
  set(Op::CALL, handleCall);
  set(Op::CALL_TAG, handleCall);
  set(Op::CALL_TAG_CLASS, handleCall);
  set(Op::CALL_TAG_METHOD, handleCall);
  set(Op::CALL_TAG_MEMBER, handleCall);
  set(Op::CALL_TAG_OUTER, handleCall);
  set(Op::CALL_TAG_SUBCLASS, handleCall);
  set(Op::CALL_METHOD, handleCall);
  set(Op::CALL_METHOD_ENV, handleCall);
  set(Op::CALL_METHOD_EXPR, handleCall);
  set(Op::CLASS_INIT, handleCall);
  set(Op::ARG_VAR, handleArgument);
  set(Op::ARG_SLOT, handleArgument);
  set(Op::ARG_FIELD, handleArgument);
  set(Op::ARG_INDEX, handleArgument);
  set(Op::ARG_VALUE, handleArgument);
  set(Op::DEFBODY, handleDefbody);
  set(Op::DEFBODY_CLOSURE, handleDefbody);
  set(Op::DEFAULT_VAR, handleDefault);
  set(Op::DEFAULT_SLOT, handleDefault);
  set(Op::SET_THIS, handleSetThis);
  set(Op::NAME_SLOT, handleNameSlot);
  // CALL_INDEX and the headers keep handleInvalid: they are never run.
  return table;
}

// Makes a run the innermost one for error positions while it lasts.
class RunningGuard {
public:
  explicit RunningGuard(Machine &m) : state_(m.state), outer_(m.outer) { state_.running = &m; }
  ~RunningGuard() { state_.running = outer_; }
  RunningGuard(const RunningGuard &) = delete;
  RunningGuard &operator=(const RunningGuard &) = delete;

private:
  InterpState &state_;
  Machine *outer_;
};

// The loop: fetch, check the fixed operands, dispatch.
RunStatus loop(Machine &m) {
  for (;;) {
    if (m.ip >= m.end) invalidToken(m);
    std::uint8_t op = *m.ip;
    std::uint8_t rule = kOperandRules[op];
    if (static_cast<std::size_t>(m.end - m.ip) < (rule & ~kMustAlign)) invalidToken(m);
    if ((rule & kMustAlign) && ((m.ip - m.code) & 1)) invalidToken(m);
    int status = kHandlers[op](m);
    if (status != kContinue) return static_cast<RunStatus>(status);
  }
}

} // namespace

const std::array<Handler, 256> kHandlers = makeHandlers();

RunStatus run(RequestContext &ctx, CodeUnit &unit, std::uint32_t offset, const Value &hostVars) {
  // Nested runs recurse on the machine stack; the memory limit stops runaways.
  checkStackDepth(ctx);
  InterpState &state = interpState(ctx);
  EvalStack &stack = evalStack(ctx);
  state.stack = &stack;
  Machine m{ctx,   state,      stack,           unit,     unit.code, unit.code + unit.length,
            unit.code + (offset < unit.length ? offset : unit.length), stack.top, hostVars, state.running};
  RunningGuard guard(m);
  return loop(m);
}

RunStatus runBody(Machine &m, const std::uint8_t *body) {
  return run(m.ctx, m.unit, static_cast<std::uint32_t>(body - m.code), m.hostVars);
}

void invalidToken(Machine &m) { runtimeError(m.ctx, kInvalidToken); }

std::uint32_t checkedLength(Machine &m) {
  Instruction ins;
  if (!decodeInstruction(m.code, static_cast<std::uint32_t>(m.end - m.code), static_cast<std::uint32_t>(m.ip - m.code),
                         ins))
    invalidToken(m);
  return ins.length;
}

const std::uint8_t *jumpTarget(Machine &m, const std::uint8_t *from, std::int32_t distance) {
  std::int64_t target = (from - m.code) + static_cast<std::int64_t>(distance);
  if (target < 0 || target >= m.end - m.code) invalidToken(m);
  return m.code + target;
}

void countRound(Machine &m) {
  std::int64_t &budget = m.state.roundBudget;
  if (budget < 0) return;
  if (budget == 0) abortRequest(m.ctx, "%s", "loop round limit reached");
  --budget;
}
