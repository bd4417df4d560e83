// The interpreter's per-request state: the frames of running calls, the
// variable scopes a name can reach, and the hook that computes the
// predefined server variables.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/idents.h"
#include "core/value.h"

struct RequestContext;
struct CodeUnit;
struct EvalStack;
struct Machine;
struct DefinitionTable;
struct ClosureCodes;

constexpr char kUndefinedVariable[] = "Undefined variable";
constexpr int kMaxOutputParameters = 10;
constexpr int kSpareLocals = 16;

// An output parameter of a call: written back into the caller's place when
// the callee's body has run.
struct OutputParameter {
  Ident name;                 // the parameter
  Value *callerPlace;         // null when the argument named a field that did not exist yet
  std::int32_t fieldPosition; // position of the place within container; -1 when none
  Ident fieldName;            // the name of that field (0 for a positional one)
  Value container;            // the tuple holding callerPlace; Null when none
};

// One running call, environment body or page. clearFrame sets every field
// but `out`, whose first outCount records are the ones in use.
struct Frame {
  std::int32_t status;      // the return status a <defbody> passes back to the environment's call
  Value locals;             // Tuple: the local variables (by slot and by name)
  Value thisObject;         // the current object, or Null
  const std::uint8_t *bodyCode; // environment body of the call being made from here; null otherwise
  CodeUnit *bodyUnit;           // the unit bodyCode lies in
  Frame *callerFrame;
  Frame *bodyFrame;         // the frame whose body a <defbody> runs
  std::int32_t outCount;
  OutputParameter out[kMaxOutputParameters];
  Value result;             // set by <return expr>
  const std::uint8_t *callInstruction; // null for the page frame
  const std::uint8_t *header; // the procedure header; null for the page and closure frames
  CodeUnit *unit;             // the unit the procedure's code lies in
  Value paramTuple;           // the tuple of the parameters behind @x or @this; Null when none
};

// Computes a predefined server variable (SrvDate, ...) for a read: true with
// the value. The server fills it (readPredefinedVariable); without a hook
// these variables are undefined.
using ReadVariableHook = bool (*)(RequestContext &ctx, Ident name, Value &out);

struct InterpState {
  EvalStack *stack;
  Frame pageFrame;  // the frame of the page's main code
  Frame *frame;     // the current frame
  Value formScope;    // ff
  Value globalScope;  // gl
  Value sessionScope; // se
  Value pageScope;    // page
  ReadVariableHook readVariable;
  Machine *running; // the innermost run, for error positions; null outside runs
  // Rounds of loops (backward jumps and forin rounds) a request may still
  // run; negative for no limit. Only tools that run untrusted code set it.
  std::int64_t roundBudget;
  DefinitionTable *definitions; // the run-time definition table (definition_table.h)
  // Source files of the page's own units (the library, the page and their
  // static includes): a dynamic include of one of them does nothing.
  std::uint16_t staticSourceFiles;
  struct IncludeName *preprocessed; // include files preprocessed in this request (dynamic_include.h)
  // Locals tuples of finished calls that nothing else holds, for the next
  // calls to fill again: a loop of calls then needs no new memory.
  Tuple *spareLocals[kSpareLocals];
  int spareLocalsCount;
  ClosureCodes *closures;       // the code of body closures taken so far (closures.cpp)
  struct InlineCall *spareCalls; // records of the run loop's own calls, ended (calls.h)
  // The most recent call resolved through an object (obj.m(...)): the name
  // it used and a share of the object; 0 and Null before the first one.
  Ident lastCallName;
  Value lastCallObject;
};

void createInterpState(RequestContext &ctx);
void releaseInterpState(RequestContext &ctx);
InterpState &interpState(RequestContext &ctx);

// A frame with no locals, no object, no result. Field by field: the output
// parameter records are written whole before they are counted, and a call
// must not pay for clearing all of them.
inline void clearFrame(Frame &frame) {
  frame.status = 0;
  frame.locals = nullValue();
  frame.thisObject = nullValue();
  frame.bodyCode = nullptr;
  frame.bodyUnit = nullptr;
  frame.callerFrame = nullptr;
  frame.bodyFrame = nullptr;
  frame.outCount = 0;
  frame.result = nullValue();
  frame.callInstruction = nullptr;
  frame.header = nullptr;
  frame.unit = nullptr;
  frame.paramTuple = nullValue();
}

// Notes a call resolved through `object` by `name` as the most recent one.
void recordObjectCall(RequestContext &ctx, Ident name, const Value &object);

// The scope tuple a name stands for (ff, gl, se, page), or null.
const Value *scopeOf(InterpState &state, Ident name);

// The value of the field `name` of the request's `ff`; null when there is
// none (a name never interned is no field either).
const Value *formField(RequestContext &ctx, std::string_view name);

// A variable read: a predefined variable's value, else the frame tuple's
// field of that name as it is stored (an Error value when missing).
Value readVariable(RequestContext &ctx, const Tuple *frame, Ident name);
