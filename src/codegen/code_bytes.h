// Little-endian fields in code bytes and icode files, at any alignment.
#pragma once

#include <cstdint>

inline std::uint16_t readU16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::int16_t readI16(const std::uint8_t *p) { return static_cast<std::int16_t>(readU16(p)); }
// A 32-bit value stored as two 16-bit halves, low half first (also a plain
// little-endian 32-bit word).
inline std::uint32_t readU32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(readU16(p)) | static_cast<std::uint32_t>(readU16(p + 2)) << 16;
}
inline std::int32_t readI32(const std::uint8_t *p) { return static_cast<std::int32_t>(readU32(p)); }

inline void writeU16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void writeU32(std::uint8_t *p, std::uint32_t v) {
  writeU16(p, static_cast<std::uint16_t>(v));
  writeU16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

constexpr std::uint32_t kNoLink = 0xFFFFFFFF; // an unlinked 32-bit link: 0xFFFF 0xFFFF
