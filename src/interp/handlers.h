// The instruction handlers, by the file that holds them. The dispatch table
// in interpreter.cpp maps opcodes to them.
#pragma once

#include <string>

#include "core/environment.h"
#include "interp/interpreter.h"

// The extent of a tag with one body: its total length, checked to hold at
// least the body's END and to lie inside the code.
std::uint32_t bodyTagLength(Machine &m);

// A variable named on the stack (a <forin> or <dbquery> variable), found
// again through the tuple that holds it whenever it is used: the bodies run
// in between may add variables to that tuple and so move its fields.
struct HeldPlace {
  Value *place;
  Tuple *holder;
  std::int32_t position;

  Value &current() const {
    if (holder && position >= 0 && position < holder->count) return holder->fields[position].value;
    return *place;
  }
};
// The place of a stack slot; "no place" when it has none.
HeldPlace heldPlace(Machine &m, const StackSlot &slot);

// Restores the output sink when a nested body ends, also by an error.
class SinkGuard {
public:
  explicit SinkGuard(RequestContext &ctx) : ctx_(ctx), saved_(saveSink(ctx)) {}
  ~SinkGuard() { restoreSink(ctx_, saved_); }
  SinkGuard(const SinkGuard &) = delete;
  SinkGuard &operator=(const SinkGuard &) = delete;

private:
  RequestContext &ctx_;
  OutputSink saved_;
};

// Control flow, page text and the tags the interpreter runs itself
// (statement_handlers.cpp).
int handleEnd(Machine &m);
int handleBreakOut(Machine &m);
int handleReturn(Machine &m);
int handleReturnValue(Machine &m);
int handleJump(Machine &m);
int handleJumpFar(Machine &m);
int handleJumpIfTrue(Machine &m);
int handleJumpIfFalse(Machine &m);
int handleOrElse(Machine &m);
int handleAndThen(Machine &m);
int handleBreak(Machine &m);
int handlePop(Machine &m);
int handlePad(Machine &m);
int handleText(Machine &m);
int handleForin(Machine &m);
int handleAssignText(Machine &m);
int handleShell(Machine &m);
int handleWritefile(Machine &m);
int handleNameSlot(Machine &m);

// Printing values: the default display, named formats, format strings and
// the database field placeholders (output_handlers.cpp).
int handlePrint(Machine &m);
int handlePrintFormat(Machine &m);
int handlePrintFormatted(Machine &m);

// Constants, variables, fields, places, assignment and operators
// (expression_handlers.cpp).
int handlePushNull(Machine &m);
int handlePushTrue(Machine &m);
int handlePushFalse(Machine &m);
int handlePushInt8(Machine &m);
int handlePushInt16(Machine &m);
int handlePushInt32(Machine &m);
int handlePushShortString(Machine &m);
int handlePushString(Machine &m);
int handlePushEmptyTuple(Machine &m);
int handlePushValue(Machine &m);
int handleLoadVar(Machine &m);
int handleLoadSlot(Machine &m);
int handlePlaceVar(Machine &m);
int handlePlaceSlot(Machine &m);
int handleLoadField(Machine &m);
int handlePlaceField(Machine &m);
int handleLoadIndex(Machine &m);
int handlePlaceIndex(Machine &m);
int handleRefVar(Machine &m);
int handleRefSlot(Machine &m);
int handleRefField(Machine &m);
int handleRefIndex(Machine &m);
int handleRefValue(Machine &m);
int handleMakeTemporary(Machine &m);
int handleAssign(Machine &m);
int handleAssignReversed(Machine &m);
int handleBinary(Machine &m);
int handlePlus(Machine &m);
int handleUnary(Machine &m);

// INCLUDE: the dynamic include (dynamic_include.cpp).
int runDynamicInclude(Machine &m);


// The opcodes without a handler: "Invalid Token" (foreign_handlers.cpp).
int handleInvalid(Machine &m);
// Calls and objects, built-ins.
int handleCall(Machine &m);        // CALL, CALL_TAG*, CALL_METHOD*, CLASS_INIT
int handleArgument(Machine &m);    // ARG_*
int handleDefbody(Machine &m);     // DEFBODY, DEFBODY_CLOSURE
int handleDefault(Machine &m);     // DEFAULT_VAR, DEFAULT_SLOT
int handleSetThis(Machine &m);
int handleObjectRef(Machine &m);   // PUSH_THIS, PUSH_PARENT, PUSH_CREATOR, PUSH_BODY, PUSH_LOCALS

// The output of the code at `code` (a body of the running unit), run with
// `hostVars`, collected into one string.
std::string collectText(Machine &m, const std::uint8_t *code, const Value &hostVars);

// `secure`, unless the configuration switches it off.
bool secureMode(const RequestContext &ctx);
