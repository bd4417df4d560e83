/*
 * Finds the length of one instruction and checks it against the end of the code, and converts
 * constants between a Value and their 16-byte form. decodeInstruction takes fixed lengths from the
 * layout and leaves the rest to variableLength, where 0 stands for malformed. It fills its output
 * only after every check has passed, so a caller can step by length without leaving the code.
 */
#include "codegen/instruction.h"

#include <cstring>

#include "codegen/headers.h"

namespace {

constexpr std::uint32_t kMaxTotal = 0x7fff; // 16-bit lengths are read as signed numbers

// Length of a layout that depends on its operands; 0 when malformed. `room`
// bytes from the opcode on are inside the code (at least the fixed part).
std::uint32_t variableLength(const std::uint8_t *at, std::uint32_t room, Layout layout) {
  switch (layout) {
  case Layout::Text: {
    std::uint32_t total = room >= 4 ? readU16(at + 2) : 0;
    // The fit within room is left to decodeInstruction; String checks it itself because it reads a
    // byte near the end.
    return total >= 4 && total <= kMaxTotal ? total : 0;
  }
  case Layout::String: {
    std::uint32_t total = room >= 4 ? readU16(at + 2) : 0;
    if (total < 6 || total > kMaxTotal || total > room) return 0;
    return at[total - 2] == 0 ? total : 0; // the text's NUL
  }
  case Layout::ShortString:
    // The bound lets the NUL sit just behind a text of maximum length. For "abc" the NUL is at
    // index 4, giving 5 bytes.
    for (std::uint32_t i = 1; i < room && i <= kMaxShortString + 1; ++i)
      if (at[i] == 0) return i + 1;
    return 0;
  case Layout::Call: {
    if (room < 2 || at[1] > kMaxCallArguments) return 0;
    // Two arguments give 14 bytes; the body that follows is not included.
    return callLength(at[1]);
  }
  case Layout::Procedure: return room >= kProcEntries ? procedureHeaderLength(readU16(at + kProcEntryCount)) : 0;
  case Layout::Class:
    return room >= kClassInheritedCount + 2 ? classHeaderLength(readU16(at + kClassInheritedCount)) : 0;
  default: return 0;
  }
}

bool placementFits(std::uint32_t offset, Layout layout) {
  // A PAD is only valid where it moves the next instruction to an even offset.
  if (layout == Layout::Pad) return offset % 2 == 1;
  return !isAligned(layout) || offset % 2 == 0;
}

} // namespace

bool decodeInstruction(const std::uint8_t *code, std::uint32_t codeLength, std::uint32_t offset, Instruction &out) {
  if (offset >= codeLength) return false;
  const std::uint8_t *at = code + offset;
  const OpcodeInfo &info = opcodeInfo(*at);
  if (info.layout == Layout::Invalid || !placementFits(offset, info.layout)) return false;
  std::uint32_t room = codeLength - offset;
  std::uint32_t length = fixedLength(info.layout);
  if (length == 0) length = variableLength(at, room, info.layout);
  if (length == 0 || length > room) return false;
  if (info.layout == Layout::Value) {
    Value ignored;
    if (!decodeValueConstant(at + 1, ignored)) return false;
  }
  out = {offset, length, static_cast<Op>(*at), info.layout};
  return true;
}

bool isConstantType(ValueType type) {
  switch (type) {
  case ValueType::Error:
  case ValueType::Null:
  case ValueType::Integer:
  case ValueType::Real:
  case ValueType::Boolean: return true;
  default: return false;
  }
}

bool encodeValueConstant(const Value &v, std::uint8_t out[kValueConstantSize]) {
  if (!isConstantType(v.type)) return false;
  // Clears the flags and spare bytes too, so equal constants give equal bytes.
  std::memset(out, 0, kValueConstantSize);
  std::uint64_t payload = 0;
  // A Real keeps its exact bits. An Integer fills only the low word: -1 gives 0xffffffff there and
  // 0 in the high word.
  if (v.type == ValueType::Real) std::memcpy(&payload, &v.real, sizeof payload);
  else if (v.type == ValueType::Integer || v.type == ValueType::Boolean)
    payload = static_cast<std::uint32_t>(v.integer);
  writeU32(out, static_cast<std::uint32_t>(payload));
  writeU32(out + 4, static_cast<std::uint32_t>(payload >> 32));
  out[8] = static_cast<std::uint8_t>(v.type);
  return true;
}

bool decodeValueConstant(const std::uint8_t in[kValueConstantSize], Value &out) {
  auto type = static_cast<ValueType>(in[8]);
  // Refuses pointer types, since loaded bytes must never turn into an address.
  if (in[8] >= kValueTypeCount || !isConstantType(type)) return false;
  out = makeValue(type);
  // Only a Real uses both words; a Boolean with any nonzero low word reads as 1.
  std::uint64_t payload = readU32(in) | static_cast<std::uint64_t>(readU32(in + 4)) << 32;
  if (type == ValueType::Real) std::memcpy(&out.real, &payload, sizeof payload);
  else if (type == ValueType::Integer) out.integer = static_cast<std::int32_t>(readU32(in));
  else if (type == ValueType::Boolean) out.integer = readU32(in) != 0;
  return true;
}
