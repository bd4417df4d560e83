// The interpreter loop: runs a body of instruction code against the
// evaluation stack and the current frame until the body produces a status.
// Bodies of loops and tags run as nested runs; the status a nested run
// returns decides how far a <break> or <return> reaches.
#pragma once

#include <array>
#include <cstdint>

#include "codegen/eval_stack.h"
#include "codegen/opcodes.h"
#include "core/value.h"

struct RequestContext;
struct CodeUnit;
struct InterpState;

constexpr char kInvalidToken[] = "Invalid Token";

// The result of one run of a body.
enum class RunStatus : std::uint8_t {
  Normal = 0,      // END
  Break = 1,       // BREAK_OUT: a <break> not inside a loop of the same body
  Return = 2,      // RETURN
  ReturnValue = 3, // RETURN_VALUE: the value is in the frame's result
  Error = 4,       // not produced by the loop: run-time errors end the request
};

// One run of a body. Handlers read their operands at `ip` (the opcode),
// check them against `end`, and leave `ip` at the next instruction or at a
// jump's target.
struct Machine {
  RequestContext &ctx;
  InterpState &state;
  EvalStack &stack;
  CodeUnit &unit;
  const std::uint8_t *code; // the unit's first byte
  const std::uint8_t *end;  // behind its last byte
  const std::uint8_t *ip;
  StackSlot *base;          // the stack top when the run began; the run pops nothing below it
  Value hostVars;           // collects host variables while a database tag builds its SQL; else Null
  Machine *outer;           // the run this one is nested in
};

// What a handler returns: keep going, or end the run with a status.
constexpr int kContinue = -1;
using Handler = int (*)(Machine &m);

// Runs the unit's code from `offset` until a status is produced.
RunStatus run(RequestContext &ctx, CodeUnit &unit, std::uint32_t offset, const Value &hostVars);
// A nested run of a body that starts at `body` within the running unit.
RunStatus runBody(Machine &m, const std::uint8_t *body);
// The unit whose code holds `at`: one of the running units, else one of
// those installed in this request; null for none.
CodeUnit *unitHolding(RequestContext &ctx, const std::uint8_t *at);

// The dispatch table: a handler for every opcode byte. The instructions of
// the layers above run the handlers those layers install: the database tags
// and their fields, <mail>, <shell>, <writefile> and CALL_BUILTIN. Until then
// they are an "Invalid Token".
extern std::array<Handler, 256> instructionHandlers;
void installHandler(Op op, Handler handler);

// ---- helpers for handlers

[[noreturn]] void invalidToken(Machine &m);
// The instruction at ip with its operands checked to lie inside the code
// (decodeInstruction); "Invalid Token" when they do not.
std::uint32_t checkedLength(Machine &m);
// The top n slots exist within this run; "Invalid Token" when not.
inline void needSlots(Machine &m, int n) {
  if (m.stack.top - m.base < n) invalidToken(m);
}
// ip + distance, which must lie inside the code.
const std::uint8_t *jumpTarget(Machine &m, const std::uint8_t *from, std::int32_t distance);
// Counts one loop round against the state's round budget.
void countRound(Machine &m);
