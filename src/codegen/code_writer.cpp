#include "codegen/code_writer.h"

#include <climits>
#include <cstring>

#include "codegen/code_bytes.h"
#include "codegen/headers.h"
#include "codegen/instruction.h"
#include "core/messages.h"
#include "core/pool.h"

namespace {

// Room for an instruction of `length` bytes (after alignment when its layout
// needs it); writes the opcode and moves the write position past the whole
// instruction. The operand bytes keep the fill until written.
std::uint32_t place(RequestContext &ctx, CodeUnit &unit, Op op, std::uint32_t length) {
  // Padding comes first, because it moves the write position that becomes the instruction's
  // offset.
  if (isAligned(layoutOf(op))) alignCode(ctx, unit);
  reserveCode(ctx, unit, length);
  std::uint32_t at = unit.length;
  unit.code[at] = static_cast<std::uint8_t>(op);
  unit.length += length;
  return at;
}

// The pointer holds until reserveCode next grows the buffer, so take it after place, not before.
std::uint8_t *codeAt(CodeUnit &unit, std::uint32_t at) { return unit.code + at; }

void patchDistance16(RequestContext &ctx, CodeUnit &unit, std::uint32_t at, std::uint32_t field,
                     std::int64_t distance, std::int64_t minimum, Position pos) {
  checkDistance(ctx, distance, minimum, kMaxDistance16, pos);
  writeU16(codeAt(unit, at + field), static_cast<std::uint16_t>(distance));
}

std::uint32_t emitPushString(RequestContext &ctx, CodeUnit &unit, const char *bytes, std::uint32_t length) {
  // Two bytes for the opcode and a gap, two for the total, then the bytes and two NULs: 10 bytes
  // give a total of 16, with the NULs at 14 and 15.
  std::uint32_t total = length + 6;
  std::uint32_t at = place(ctx, unit, Op::PUSH_STRING, total);
  writeU16(codeAt(unit, at + 2), static_cast<std::uint16_t>(total));
  if (length) std::memcpy(codeAt(unit, at + 4), bytes, length);
  codeAt(unit, at)[4 + length] = 0;
  codeAt(unit, at)[5 + length] = 0;
  return at;
}

} // namespace

void reserveCode(RequestContext &ctx, CodeUnit &unit, std::uint32_t n) {
  // Besides the n bytes asked for, kCodeReserve bytes must stay free. The sums are 64-bit so that
  // a large n cannot wrap around and pass the test.
  if (static_cast<std::uint64_t>(unit.length) + n + kCodeReserve <= unit.size) return;
  std::uint64_t size = 2 * static_cast<std::uint64_t>(unit.size) + n + kCodeReserve;
  // Offsets are also kept in signed 32-bit fields such as firstDefinition, and this limit keeps
  // them in range.
  if (size > 0x7fffffff) memoryLimitExceeded(ctx);
  auto *code = static_cast<std::uint8_t *>(poolAlloc(ctx, size));
  std::memcpy(code, unit.code, unit.length);
  std::memset(code + unit.length, kFillByte, size - unit.length);
  unit.code = code;
  unit.size = static_cast<std::uint32_t>(size);
}

void alignCode(RequestContext &ctx, CodeUnit &unit) {
  if (unit.length % 2 == 0) return;
  reserveCode(ctx, unit, 1);
  unit.code[unit.length++] = kFillByte;
}

void checkDistance(RequestContext &ctx, std::int64_t distance, std::int64_t minimum, std::int64_t maximum,
                   Position pos) {
  if (distance < minimum || distance > maximum) addTextMessage(ctx, kProcedureTooBig, MessageClass::Fatal, pos);
}

std::uint32_t emitOp(RequestContext &ctx, CodeUnit &unit, Op op) { return place(ctx, unit, op, 1); }

std::uint32_t emitByteOp(RequestContext &ctx, CodeUnit &unit, Op op, std::uint8_t b) {
  std::uint32_t at = place(ctx, unit, op, 2);
  unit.code[at + 1] = b;
  return at;
}

std::uint32_t emitWordOp(RequestContext &ctx, CodeUnit &unit, Op op, std::uint16_t w) {
  std::uint32_t at = place(ctx, unit, op, 4);
  writeU16(codeAt(unit, at + 2), w);
  return at;
}

std::uint32_t emitTwoWordOp(RequestContext &ctx, CodeUnit &unit, Op op, std::uint16_t first, std::uint16_t second) {
  std::uint32_t at = place(ctx, unit, op, 6);
  writeU16(codeAt(unit, at + 2), first);
  writeU16(codeAt(unit, at + 4), second);
  return at;
}

// Picks the shortest form: -5 becomes PUSH_INT8 with byte 251, 300 becomes PUSH_INT16, and 70000
// (0x11170) becomes PUSH_INT32 with the low half 0x1170 first and the high half 1 after it.
std::uint32_t emitInteger(RequestContext &ctx, CodeUnit &unit, std::int32_t i) {
  if (i >= -128 && i <= 127) return emitByteOp(ctx, unit, Op::PUSH_INT8, static_cast<std::uint8_t>(i));
  if (i >= -32768 && i <= 32767) return emitWordOp(ctx, unit, Op::PUSH_INT16, static_cast<std::uint16_t>(i));
  auto u = static_cast<std::uint32_t>(i);
  return emitTwoWordOp(ctx, unit, Op::PUSH_INT32, static_cast<std::uint16_t>(u), static_cast<std::uint16_t>(u >> 16));
}

std::uint32_t emitStringConstant(RequestContext &ctx, CodeUnit &unit, const char *bytes, std::uint32_t length) {
  // A short string's length is where its NUL is, so one holding a NUL takes the long form.
  if (length <= kMaxShortString && (length == 0 || !std::memchr(bytes, 0, length))) {
    std::uint32_t at = place(ctx, unit, Op::PUSH_SHORT_STRING, length + 2);
    if (length) std::memcpy(codeAt(unit, at + 1), bytes, length);
    codeAt(unit, at)[1 + length] = 0;
    return at;
  }
  std::uint32_t piece = length < kMaxPushStringLength ? length : kMaxPushStringLength;
  std::uint32_t first = emitPushString(ctx, unit, bytes, piece);
  // Each further piece is joined at once by a PLUS, so a single string is left on the stack: a
  // string of two and a half times the limit gives three pushes and two PLUS.
  for (std::uint32_t done = piece; done < length; done += piece) {
    piece = length - done < kMaxPushStringLength ? length - done : kMaxPushStringLength;
    emitPushString(ctx, unit, bytes + done, piece);
    emitOp(ctx, unit, Op::PLUS);
  }
  return first;
}

bool emitConstant(RequestContext &ctx, CodeUnit &unit, const Value &v) {
  switch (v.type) {
  case ValueType::Null: emitOp(ctx, unit, Op::PUSH_NULL); return true;
  case ValueType::Boolean: emitOp(ctx, unit, v.integer ? Op::PUSH_TRUE : Op::PUSH_FALSE); return true;
  case ValueType::Integer: emitInteger(ctx, unit, v.integer); return true;
  case ValueType::String: emitStringConstant(ctx, unit, v.bytes, v.length); return true;
  case ValueType::Tuple: emitOp(ctx, unit, Op::PUSH_EMPTY_TUPLE); return true;
  default: break;
  }
  std::uint8_t bytes[kValueConstantSize];
  // Encoding comes before place, so a value without a constant form returns false with the unit
  // unchanged.
  if (!encodeValueConstant(v, bytes)) return false;
  std::uint32_t at = place(ctx, unit, Op::PUSH_VALUE, 1 + kValueConstantSize);
  std::memcpy(codeAt(unit, at + 1), bytes, kValueConstantSize);
  return true;
}

void emitText(RequestContext &ctx, CodeUnit &unit, const char *bytes, std::uint32_t length) {
  // The length word has 16 bits and counts the 4-byte head, so a long text becomes several TEXT
  // instructions in a row. An empty text emits nothing.
  for (std::uint32_t done = 0; done < length;) {
    std::uint32_t piece = length - done < kMaxTextLength ? length - done : kMaxTextLength;
    std::uint32_t at = place(ctx, unit, Op::TEXT, 4 + piece);
    writeU16(codeAt(unit, at + 2), static_cast<std::uint16_t>(4 + piece));
    std::memcpy(codeAt(unit, at + 4), bytes + done, piece);
    done += piece;
  }
}

std::uint32_t emitJump(RequestContext &ctx, CodeUnit &unit, Op op) {
  std::uint32_t at = place(ctx, unit, op, fixedLength(layoutOf(op)));
  std::memset(codeAt(unit, at + 2), 0, fixedLength(layoutOf(op)) - 2);
  return at;
}

void patchJump(RequestContext &ctx, CodeUnit &unit, std::uint32_t jumpAt, std::uint32_t target, Position pos) {
  std::int64_t distance = static_cast<std::int64_t>(target) - jumpAt;
  // The opcode already written tells the width of the field. From 100 to 40 the distance is -60,
  // stored as 0xFFC4 in the short form and 0xFFFFFFC4 in the far one.
  if (layoutOf(static_cast<Op>(unit.code[jumpAt])) == Layout::JumpFar) {
    checkDistance(ctx, distance, INT32_MIN, INT32_MAX, pos);
    writeU32(codeAt(unit, jumpAt + 2), static_cast<std::uint32_t>(distance));
    return;
  }
  patchDistance16(ctx, unit, jumpAt, 2, distance, kMinDistance16, pos);
}

std::uint32_t emitJumpTo(RequestContext &ctx, CodeUnit &unit, Op op, std::uint32_t target, Position pos) {
  std::uint32_t at = emitJump(ctx, unit, op);
  patchJump(ctx, unit, at, target, pos);
  return at;
}

// The zero is the skip, which patchSkip must replace: the check of loaded code refuses a skip of
// 0.
std::uint32_t emitDefault(RequestContext &ctx, CodeUnit &unit, Op op, std::uint16_t nameOrSlot) {
  return emitTwoWordOp(ctx, unit, op, nameOrSlot, 0);
}

void patchSkip(RequestContext &ctx, CodeUnit &unit, std::uint32_t at, std::uint32_t target, Position pos) {
  patchDistance16(ctx, unit, at, 4, static_cast<std::int64_t>(target) - at, 0, pos);
}

std::uint32_t beginBody(RequestContext &ctx, CodeUnit &unit, Op op) {
  std::uint32_t length = fixedLength(layoutOf(op));
  std::uint32_t at = place(ctx, unit, op, length);
  std::memset(codeAt(unit, at + 2), 0, length - 2); // total, and "absent" for every offset
  return at;
}

// Call it before emitting the section, as it records the current write position: a body at 50 with
// the write position at 72 stores 22.
void markBodyOffset(RequestContext &ctx, CodeUnit &unit, std::uint32_t at, std::uint32_t field, Position pos) {
  patchDistance16(ctx, unit, at, field, static_cast<std::int64_t>(unit.length) - at, 0, pos);
}

void endBody(RequestContext &ctx, CodeUnit &unit, std::uint32_t at, Position pos) {
  // The END goes in before the total is taken, so the total includes it.
  emitOp(ctx, unit, Op::END);
  finishBody(ctx, unit, at, pos);
}

// Adds no END; the code written so far must already finish with one for the check of loaded code
// to accept the body.
void finishBody(RequestContext &ctx, CodeUnit &unit, std::uint32_t at, Position pos) {
  markBodyOffset(ctx, unit, at, 2, pos);
}

std::uint32_t emitCall(RequestContext &ctx, CodeUnit &unit, Op op, int count, Ident name, const Ident *argNames,
                       Position pos) {
  if (count > kMaxCallArguments) addTextMessage(ctx, kTooManyProcedureParameters, MessageClass::Fatal, pos);
  // The last two bytes are never written: they keep the fill byte.
  std::uint32_t at = place(ctx, unit, op, callLength(count));
  std::uint8_t *call = codeAt(unit, at);
  call[1] = static_cast<std::uint8_t>(count);
  writeU16(call + 2, name);
  // 0 stands for a call without a body; patchCallBodyEnd replaces it.
  writeU32(call + 4, 0);
  for (int i = 0; i < count; ++i) writeU16(call + 8 + 2 * i, argNames ? argNames[i] : kNoIdent);
  return at;
}

void endCallBody(RequestContext &ctx, CodeUnit &unit, std::uint32_t at) {
  emitOp(ctx, unit, Op::END);
  patchCallBodyEnd(ctx, unit, at);
}

void patchCallBodyEnd(RequestContext &ctx, CodeUnit &unit, std::uint32_t at) {
  // This field is 32 bits wide, so it needs no range check, unlike the 16-bit total of a body.
  writeU32(codeAt(unit, at + 4), unit.length - at);
}

std::uint32_t emitCallBuiltin(RequestContext &ctx, CodeUnit &unit, int count, Ident builtin, Position pos) {
  if (builtin > 255) addTextMessage(ctx, kTooManyBuiltins, MessageClass::Fatal, pos);
  if (count > 255) addTextMessage(ctx, kTooManyBuiltinParameters, MessageClass::Fatal, pos);
  std::uint32_t at = place(ctx, unit, Op::CALL_BUILTIN, 3);
  unit.code[at + 1] = static_cast<std::uint8_t>(count);
  unit.code[at + 2] = static_cast<std::uint8_t>(builtin);
  return at;
}

std::uint32_t emitProcedureHeader(RequestContext &ctx, CodeUnit &unit, const ProcedureHeader &header,
                                  Position pos) {
  // An END takes up the odd byte, so the header starts at an even offset without place adding a
  // fill byte.
  if (unit.length % 2) emitOp(ctx, unit, Op::END);
  std::uint32_t at = place(ctx, unit, header.kind, procedureHeaderLength(header.entryCount));
  // Taken after place, as the END may have moved the header. Code starting at 120 with its header
  // at 180 gives -60.
  std::int64_t back = static_cast<std::int64_t>(header.codeStart) - at;
  checkDistance(ctx, back, kMinDistance16, 0, pos);
  std::uint8_t *h = codeAt(unit, at);
  h[1] = 0;
  writeU16(h + kProcName, header.name);
  writeU16(h + kProcBack, static_cast<std::uint16_t>(back));
  writeU32(h + kProcLink, kNoLink);
  writeU16(h + kProcFlags, header.flags);
  writeU16(h + kProcParameters, header.parameterCount);
  writeU16(h + kProcSlots, header.slotCount);
  writeU16(h + kProcEntryCount, header.entryCount);
  writeU16(h + kProcTupleMarker, header.tupleMarker);
  for (std::uint16_t i = 0; i < header.entryCount; ++i) {
    std::uint8_t *e = h + kProcEntries + kEntrySize * i;
    e[kEntryKind] = header.entries[i].kind;
    e[kEntryHasDefault] = header.entries[i].hasDefault ? 1 : 0;
    writeU16(e + kEntryName, header.entries[i].name);
    writeU16(e + kEntrySlot, header.entries[i].slot);
  }
  return at;
}

std::uint32_t emitClassHeader(RequestContext &ctx, CodeUnit &unit, const ClassHeader &header) {
  std::uint32_t at = place(ctx, unit, Op::CLASS_HEADER, classHeaderLength(header.inheritedCount));
  std::uint8_t *h = codeAt(unit, at);
  h[1] = 0;
  writeU16(h + kClassName, header.name);
  writeU16(h + kClassFlags, header.flags);
  writeU16(h + kClassGlobalName, header.globalName);
  // setClassConstructor and chainDefinition fill in the links later; one that stays unset means
  // there is nothing to follow.
  writeU32(h + kClassConstructor, kNoLink);
  writeU32(h + kClassMembers, kNoLink);
  writeU16(h + kClassInheritedCount, header.inheritedCount);
  writeU16(h + kClassIdPosition, header.idPosition);
  writeU16(h + kClassIdName, header.idName);
  writeU32(h + kClassLink, kNoLink);
  for (std::uint16_t i = 0; i < header.inheritedCount; ++i) writeU16(h + kClassInherited + 2 * i, header.inherited[i]);
  return at;
}

void setClassConstructor(CodeUnit &unit, std::uint32_t classAt, std::uint32_t procedureAt) {
  // The unsigned subtraction wraps when the procedure comes first: a class at 200 with its
  // constructor at 150 stores 0xFFFFFFCE, which reads back as -50 when taken as signed.
  writeU32(codeAt(unit, classAt + kClassConstructor), procedureAt - classAt);
}

// Call it in the order the headers were written, since links must lead forward. The first header
// of a chain goes into the owner's members field, or into firstDefinition when there is no owner;
// later ones go into the link of the header before. Headers at 40, 90 and 150 without an owner
// give firstDefinition 40, a link of 50 in the first and a link of 60 in the second.
void chainDefinition(CodeUnit &unit, DefinitionChain &chain, std::uint32_t header) {
  if (chain.previous >= 0) {
    auto previous = static_cast<std::uint32_t>(chain.previous);
    writeU32(codeAt(unit, previous + linkField(unit.code[previous])), header - previous);
  } else if (chain.owner >= 0) {
    auto owner = static_cast<std::uint32_t>(chain.owner);
    writeU32(codeAt(unit, owner + kClassMembers), header - owner);
  } else if (unit.firstDefinition < 0) {
    unit.firstDefinition = static_cast<std::int32_t>(header);
  }
  chain.previous = static_cast<std::int32_t>(header);
}
