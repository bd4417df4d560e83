// Calls of procedures, environments and methods: what the call instruction
// hands to the binding of arguments, and the pieces that callee lookup,
// objects and closures share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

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

// A call the run loop makes within its own invocation, in place of a nested
// run: the callee's frame and run, and what the caller needs back when the
// callee's run ends. The records stay with the request for later calls.
struct InlineCall {
  Frame frame;
  // The callee's run, made anew for each call (a Machine holds references).
  alignas(Machine) unsigned char runStorage[sizeof(Machine)];
  Machine *caller;
  StackSlot *args;            // the first argument
  int count;
  bool wantValue;             // an expression call
  bool hasObject;             // a method's object lies below the arguments
  // What the caller's frame held for the environment body of a call (none
  // while this one runs).
  const std::uint8_t *callerBodyCode;
  CodeUnit *callerBodyUnit;
  // Where the loop goes on in the caller: the call's step in its steps.
  const ExecStep *resume;
  const ExecStep *resumeSteps;
  InlineCall *next; // the call the caller's run is in, within the same loop; or the next spare record

  Machine &run() { return *std::launder(reinterpret_cast<Machine *>(runStorage)); }
};

// The machine stack a call made by the loop itself is counted as (what a
// nested run of a call takes in a Release build), so that recursion reaches
// the memory limit about as deep as with nested runs.
constexpr std::ptrdiff_t kInlineCallStack = 1184;

// The call of the CallByName or CallMethod step at ip, by the running
// `caller`, as an inline call whose frame and run are current on return.
// Null, with nothing done, unless the name stands for a <def> (a method:
// of the class of the object below the arguments) with a usable header whose
// parameters are as many plain ones, each with a slot, and every argument
// is defined: the handler makes the other calls.
InlineCall *enterInlineCall(Machine &caller, const ExecStep &step);
// Ends an inline call whose run ended with `s`: the caller's frame and run
// are current again, the arguments popped, an expression call's value
// pushed, and ip behind the call. kContinue, or the status that ends the
// caller's run too (a return passed on by a <defbody> of the callee).
int leaveInlineCall(InlineCall &call, RunStatus s);
// The same for a call cut short by an error: only the frame, the run and
// the caller's body are put back.
void abandonInlineCall(InlineCall &call);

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

constexpr char kNoReturnValue[] = "Function did not return a value";
constexpr char kCalledClassNoConstructor[] = "Called class does not have a constructor";

// PUSH_BODY: the Closure of the environment body passed to the running
// environment (closures.cpp).
Value bodyClosure(Machine &m);
