// Decoding one instruction of a unit's code, safely for any bytes: the one
// place that knows how long each layout is. The icode walk, the disassembler
// and the interpreter's checks of loaded code all go through it.
#pragma once

#include <cstdint>

#include "codegen/code_bytes.h"
#include "codegen/opcodes.h"
#include "core/value.h"

struct Instruction {
  std::uint32_t offset; // of the opcode
  std::uint32_t length; // bytes of the instruction; bodies that follow it are not counted
  Op op;
  Layout layout;
};

// Decodes the instruction at `offset` of code[0, codeLength). False when the
// byte is no opcode, when an aligned instruction sits at an odd offset or a
// PAD at an even one, when the instruction does not fit in the code, and
// when its own fields are malformed (a text length below its minimum or above
// 32767, a string without its NUL, more than 120 call arguments, a constant
// Value of a type that holds a pointer).
bool decodeInstruction(const std::uint8_t *code, std::uint32_t codeLength, std::uint32_t offset, Instruction &out);

// Operand accessors; `at` is the opcode's address.
inline std::int32_t jumpDistance(const std::uint8_t *at, Layout layout) {
  return layout == Layout::JumpFar ? readI32(at + 2) : readI16(at + 2);
}
inline std::uint8_t callArgumentCount(const std::uint8_t *at) { return at[1]; }
inline std::uint16_t callName(const std::uint8_t *at) { return readU16(at + 2); }
inline std::uint32_t callBodyEnd(const std::uint8_t *at) { return readU32(at + 4); }
inline std::uint16_t callArgumentName(const std::uint8_t *at, int i) { return readU16(at + 8 + 2 * i); }
constexpr std::uint32_t callLength(int arguments) { return 10 + 2 * static_cast<std::uint32_t>(arguments); }

// Constants of PUSH_VALUE keep the file layout of a Value: two little-endian
// 32-bit payload words, the type, the flags and 6 spare bytes. Only types
// without a pointer (Error, Null, Integer, Real, Boolean) can be constants.
constexpr std::uint32_t kValueConstantSize = 16;
bool isConstantType(ValueType type);
// False for a type that cannot be a constant.
bool encodeValueConstant(const Value &v, std::uint8_t out[kValueConstantSize]);
bool decodeValueConstant(const std::uint8_t in[kValueConstantSize], Value &out);
