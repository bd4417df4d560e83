// Writing instruction code into a unit: every encoding rule of opcodes.h and
// headers.h in one place. `unit.length` is the write position; offsets are
// byte offsets from the start of the unit's code (the buffer moves when it
// grows, so nothing here hands out pointers).
#pragma once

#include <cstdint>

#include "codegen/code_unit.h"
#include "codegen/headers.h"
#include "codegen/opcodes.h"
#include "core/idents.h"
#include "core/positions.h"
#include "core/value.h"

struct RequestContext;

constexpr char kProcedureTooBig[] = "Procedure too big (jump size exceeeded)";
constexpr char kTooManyProcedureParameters[] = "Too many procedure parameters (max 120) ";
constexpr char kTooManyBuiltins[] = "Too many builtin functions";
constexpr char kTooManyBuiltinParameters[] = "Too many parameters for builtin function";

// The buffer keeps this many bytes spare behind the write position.
constexpr std::uint32_t kCodeReserve = 48;
// Every 16-bit distance (jumps, skips, body lengths) is read as a signed number.
constexpr std::int32_t kMinDistance16 = -32768;
constexpr std::int32_t kMaxDistance16 = 32767;

// Makes room for n more bytes: a full buffer grows to twice its size plus n,
// the new bytes holding the fill byte 0xDE.
void reserveCode(RequestContext &ctx, CodeUnit &unit, std::uint32_t n);
// Moves the write position to an even offset, leaving one fill byte.
void alignCode(RequestContext &ctx, CodeUnit &unit);

// The fatal compile error kProcedureTooBig at pos when distance is outside
// [minimum, maximum].
void checkDistance(RequestContext &ctx, std::int64_t distance, std::int64_t minimum, std::int64_t maximum,
                   Position pos);

// Instructions by layout; each returns the offset of its opcode (after any
// alignment fill).
std::uint32_t emitOp(RequestContext &ctx, CodeUnit &unit, Op op);                     // None
std::uint32_t emitByteOp(RequestContext &ctx, CodeUnit &unit, Op op, std::uint8_t b); // Byte, Int8
std::uint32_t emitWordOp(RequestContext &ctx, CodeUnit &unit, Op op, std::uint16_t w); // Name, Slot, Int16
std::uint32_t emitTwoWordOp(RequestContext &ctx, CodeUnit &unit, Op op, std::uint16_t first,
                            std::uint16_t second); // SlotName, NameSkip, SlotSkip, Int32 (low, high)

// Constants, in their shortest form: Integers -128..127 as PUSH_INT8,
// -32768..32767 as PUSH_INT16, others PUSH_INT32. Strings of up to 10 bytes
// without a NUL as PUSH_SHORT_STRING, others as PUSH_STRING; a string longer
// than one PUSH_STRING holds is pushed in pieces joined by PLUS.
std::uint32_t emitInteger(RequestContext &ctx, CodeUnit &unit, std::int32_t i);
std::uint32_t emitStringConstant(RequestContext &ctx, CodeUnit &unit, const char *bytes, std::uint32_t length);
// Any constant of the syntax tree: Null, Booleans, Integers and Strings as
// above, a Tuple (the empty tuple constant) as PUSH_EMPTY_TUPLE, Reals and
// Errors as PUSH_VALUE. False for a Closure, which no constant can be.
bool emitConstant(RequestContext &ctx, CodeUnit &unit, const Value &v);
// Page text as TEXT instructions of at most 32763 bytes each.
void emitText(RequestContext &ctx, CodeUnit &unit, const char *bytes, std::uint32_t length);

// Jumps. A forward jump is written with distance 0 and patched when its
// target is known; a distance beyond 16 bits (32 for JUMP_FAR) is
// kProcedureTooBig at pos.
std::uint32_t emitJump(RequestContext &ctx, CodeUnit &unit, Op op);
void patchJump(RequestContext &ctx, CodeUnit &unit, std::uint32_t jumpAt, std::uint32_t target, Position pos);
std::uint32_t emitJumpTo(RequestContext &ctx, CodeUnit &unit, Op op, std::uint32_t target, Position pos);
// DEFAULT_VAR / DEFAULT_SLOT with a skip patched later by patchSkip.
std::uint32_t emitDefault(RequestContext &ctx, CodeUnit &unit, Op op, std::uint16_t nameOrSlot);
void patchSkip(RequestContext &ctx, CodeUnit &unit, std::uint32_t at, std::uint32_t target, Position pos);

// Tags with bodies (Body, Forin, Query layouts). Between beginBody and
// endBody come the body's instructions; FORIN marks its second body and
// QUERY each present section with markBodyOffset (field 4 for the FORIN
// separator, 4 + 2i for section i) before writing it; each section and the
// FORIN loop body end with an END of their own. endBody writes the closing
// END and the total length; finishBody only the total.
std::uint32_t beginBody(RequestContext &ctx, CodeUnit &unit, Op op);
void markBodyOffset(RequestContext &ctx, CodeUnit &unit, std::uint32_t at, std::uint32_t field, Position pos);
void endBody(RequestContext &ctx, CodeUnit &unit, std::uint32_t at, Position pos);
void finishBody(RequestContext &ctx, CodeUnit &unit, std::uint32_t at, Position pos);

// Call layout: count, called name, argument names (0 for positional;
// argNames may be null when count is 0). More than 120 arguments is the
// fatal kTooManyProcedureParameters at pos. With an environment body: the
// body follows, then endCallBody writes its END and the body length
// (patchCallBodyEnd sets the length without an END).
std::uint32_t emitCall(RequestContext &ctx, CodeUnit &unit, Op op, int count, Ident name, const Ident *argNames,
                       Position pos);
void endCallBody(RequestContext &ctx, CodeUnit &unit, std::uint32_t at);
void patchCallBodyEnd(RequestContext &ctx, CodeUnit &unit, std::uint32_t at);
// CALL_BUILTIN with the built-in's identifier number (at most 255:
// kTooManyBuiltins) and at most 255 arguments (kTooManyBuiltinParameters).
std::uint32_t emitCallBuiltin(RequestContext &ctx, CodeUnit &unit, int count, Ident builtin, Position pos);

// Headers (layout in headers.h).
struct HeaderEntry {
  std::uint8_t kind; // the parameter's tree kind, or 219 for a slot that is no parameter
  bool hasDefault;
  Ident name;
  std::uint16_t slot; // kNoSlot when not kept in a slot
};
struct ProcedureHeader {
  Op kind; // DEF_HEADER or DEFENV_HEADER
  Ident name;
  std::uint32_t codeStart; // offset of the procedure's first instruction
  std::uint16_t flags;
  std::uint16_t parameterCount;
  std::uint16_t slotCount;
  std::uint16_t tupleMarker; // kNoTupleMarker when none
  const HeaderEntry *entries;
  std::uint16_t entryCount;
};
struct ClassHeader {
  Ident name;
  std::uint16_t flags;
  Ident globalName;
  std::uint16_t idPosition; // 0: no id parameter
  Ident idName;
  const Ident *inherited;
  std::uint16_t inheritedCount;
};
// After the body's END: END bytes up to an even offset, then the header with
// its link unset. A body longer than the 16-bit distance back to its start is
// kProcedureTooBig at pos.
std::uint32_t emitProcedureHeader(RequestContext &ctx, CodeUnit &unit, const ProcedureHeader &header,
                                  Position pos);
// After an END: a fill byte up to an even offset, then the header with its
// links and constructor unset.
std::uint32_t emitClassHeader(RequestContext &ctx, CodeUnit &unit, const ClassHeader &header);
void setClassConstructor(CodeUnit &unit, std::uint32_t classAt, std::uint32_t procedureAt);

// Headers at one level: the unit's top level (owner -1) or the members of the
// class header at `owner`. The first header is noted in the unit
// (firstDefinition) or linked from the owner's member link; each further one
// is linked from the previous header.
struct DefinitionChain {
  std::int32_t owner = -1;
  std::int32_t previous = -1;
};
void chainDefinition(CodeUnit &unit, DefinitionChain &chain, std::uint32_t header);
