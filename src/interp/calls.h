// Calls of procedures, environments and methods: what the call instruction
// hands to the binding of arguments, and the pieces that callee lookup,
// objects and closures share.
#pragma once

#include <cstdint>

#include "interp/definition_table.h"
#include "interp/frame.h"
#include "interp/interpreter.h"

struct ExecStep;

// One call as the call instruction found it.
struct CallSite {
  const std::uint8_t *instruction; // opcode, argument count and names
  StackSlot *args;                 // the first argument; `count` follow it
  int count;
  const std::uint8_t *body;        // the environment body, or null
  CodeUnit *bodyUnit;
};

// The argument positions and names of a call instruction.
inline Ident argumentName(const CallSite &site, int i) {
  return static_cast<Ident>(site.instruction[8 + 2 * i] | (site.instruction[9 + 2 * i] << 8));
}

// What a finished call leaves: the frame's result and object, and the
// return status a <defbody> of the callee stored for the caller.
struct CallOutcome {
  Value result;
  Value thisObject;
  std::int32_t status;
  bool returnedValue; // the body ended with <return expr>
};

// Binds the arguments, runs the procedure with `thisObject` and writes the
// output parameters back. `id` is the id of the object under construction
// (Error when none).
CallOutcome callProcedure(Machine &m, const CallSite &site, const HeaderRef &proc, const Value &thisObject,
                          const Value &id);

// Whether a procedure takes a call of `count` arguments, each positional and
// defined, on callPlainProcedure's way: a <def> with a usable header and as
// many plain parameters, each with a slot.
bool takesPlainCall(const HeaderRef &proc, int count);
// callProcedure for a procedure that takesPlainCall, with arguments that fit
// it: the arguments go straight into their slots.
CallOutcome callPlainProcedure(Machine &m, const CallSite &site, const HeaderRef &proc, const Value &thisObject);

// A CallByName step of the execution form (exec_form.h) at ip: the call
// made as handleCall would make it where the name stands for a procedure
// that takesPlainCall and every argument is defined, else kDeclined with
// nothing done.
constexpr int kDeclined = -2;
int runCallByName(Machine &m, const ExecStep &step);

// Instantiates a class for a call and runs its constructor: the new object.
// `noConstructor` is the message for a class without one.
Value instantiate(Machine &m, const CallSite &site, const HeaderRef &cls, const char *noConstructor);

// Stores a copy of `v` into `place`, releasing what it held: moved when
// temporary, shared otherwise.
void storeValue(RequestContext &ctx, Value &place, const Value &v);

// The run of a procedure's code, a body or a closure in `frame`, which is
// current while it runs.
RunStatus runInFrame(RequestContext &ctx, Frame &frame, CodeUnit &unit, std::uint32_t offset, const Value &hostVars);

// Bodies running for a <defbody>: a <break> ends the environment's
// procedure; a return is passed on to the caller through `status`.
int bodyStatus(Machine &m, RunStatus s, Frame &bodyFrame);

constexpr char kCalledClassNoConstructor[] = "Called class does not have a constructor";

// PUSH_BODY: the Closure of the environment body passed to the running
// environment (closures.cpp).
Value bodyClosure(Machine &m);
