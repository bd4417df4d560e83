// Procedure and class headers: the records that the code of a unit carries
// behind the procedures' bodies, chained from the unit's firstDefinition.
//
// Procedure header (kind 100 def, 101 defenv), at an even offset:
//    0  u8   kind
//    2  u16  procedure name
//    4  i16  distance from the header back to the procedure's first instruction (negative)
//    6  u32  link to the next header at the same level (two halves; 0xFFFF 0xFFFF until linked)
//   10  u16  the definition's tag flags
//   12  u16  declared parameters
//   14  u16  closure slots
//   16  u16  entries in the entry table
//   18  u16  index of the tuple marker among the parameters (0xFFFF: none)
//   20       entry table, 6 bytes each: kind u8, has-default u8, name u16, slot u16 (0xFFFF: none)
// Parameters come first in declaration order, then one entry of kind 219 per
// closure slot that is no parameter.
//
// Class header (kind 108), at an even offset, 24 + 4 * max(n, 1) bytes:
//    0  u8   kind
//    2  u16  class name as written
//    4  u16  tag flags
//    6  u16  globalName (the name in the global definition table)
//    8  u32  distance to the constructor's procedure header (0xFFFF 0xFFFF: none)
//   12  u32  link to the first member (method or nested class)
//   16  u16  n, classes inherited from
//   18  u16  position of the id parameter among the constructor's positional parameters (0: none)
//   20  u16  name of the id parameter (0: none)
//   22  u32  link to the next definition at the same level
//   26  u16  names of the inherited classes, n of them
// Links are distances from the header holding them; a member list chains
// through the members' own links (6 for procedures, 22 for classes).
#pragma once

#include <cstdint>

#include "codegen/code_bytes.h"
#include "codegen/opcodes.h"

constexpr std::uint32_t kProcName = 2;
constexpr std::uint32_t kProcBack = 4;
constexpr std::uint32_t kProcLink = 6;
constexpr std::uint32_t kProcFlags = 10;
constexpr std::uint32_t kProcParameters = 12;
constexpr std::uint32_t kProcSlots = 14;
constexpr std::uint32_t kProcEntryCount = 16;
constexpr std::uint32_t kProcTupleMarker = 18;
constexpr std::uint32_t kProcEntries = 20;
constexpr std::uint32_t kEntrySize = 6;
constexpr std::uint32_t kEntryKind = 0;
constexpr std::uint32_t kEntryHasDefault = 1;
constexpr std::uint32_t kEntryName = 2;
constexpr std::uint32_t kEntrySlot = 4;
constexpr std::uint16_t kNoSlot = 0xFFFF;
constexpr std::uint16_t kNoTupleMarker = 0xFFFF;
constexpr std::uint8_t kSlotEntryKind = 219; // a closure slot that is no parameter

constexpr std::uint32_t kClassName = 2;
constexpr std::uint32_t kClassFlags = 4;
constexpr std::uint32_t kClassGlobalName = 6;
constexpr std::uint32_t kClassConstructor = 8;
constexpr std::uint32_t kClassMembers = 12;
constexpr std::uint32_t kClassInheritedCount = 16;
constexpr std::uint32_t kClassIdPosition = 18;
constexpr std::uint32_t kClassIdName = 20;
constexpr std::uint32_t kClassLink = 22;
constexpr std::uint32_t kClassInherited = 26;

constexpr std::uint32_t procedureHeaderLength(std::uint32_t entries) { return kProcEntries + kEntrySize * entries; }
constexpr std::uint32_t classHeaderLength(std::uint32_t inherited) {
  return 24 + 4 * (inherited == 0 ? 1 : inherited);
}

inline bool isProcedureHeader(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(Op::DEF_HEADER) || kind == static_cast<std::uint8_t>(Op::DEFENV_HEADER);
}
inline bool isClassHeader(std::uint8_t kind) { return kind == static_cast<std::uint8_t>(Op::CLASS_HEADER); }

// Where a header keeps its link to the next definition at the same level.
inline std::uint32_t linkField(std::uint8_t kind) { return isClassHeader(kind) ? kClassLink : kProcLink; }
// The name a header is entered under in the definition table.
inline std::uint16_t definitionName(const std::uint8_t *header) {
  return readU16(header + (isClassHeader(header[0]) ? kClassGlobalName : kProcName));
}
