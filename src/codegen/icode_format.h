// The layout of an icode file, shared by its writer and its reader. All
// integers are 32-bit little-endian unless said.
//
//   header (40 bytes)  magic 0x07CBB057, version 104, code size, size of the
//                      position table record, initialisation offset, main
//                      offset, first definition (-1: none), slots, creation
//                      time, creation time of the unit below (0: none)
//   file table         last source file number, first file number written;
//                      per file from the first a 20-byte record: include
//                      name and file name as offsets into the string area
//                      (0xFFFFFFFF: none), includeOnce, kind (low byte), the
//                      modification time; then the string area's size, its
//                      NUL-terminated strings, zero bytes up to a multiple of 8
//   code               the instruction bytes, zero bytes up to a multiple of 8
//   identifiers        last identifier number, first number written, size of
//                      the entries; per identifier: bucket link u16, length
//                      u16, number u16, the spelling, a NUL, padded to an even
//                      size ((length + 8) & ~1)
//   position table     count, capacity, count 12-byte entries (code offset,
//                      line | column << 16, file), zero bytes up to the record
//                      size (12 * count + 27) & ~7
//
// Offsets and sizes are checked against the file's real size before anything
// is allocated for them.
#pragma once

#include <cstdint>

struct RequestContext;
struct CodeUnit;
struct PositionTable;

constexpr std::uint32_t kIcodeMagic = 0x07CBB057;
constexpr std::uint32_t kIcodeVersion = 104;
constexpr std::uint32_t kIcodeHeaderSize = 40;
constexpr std::uint32_t kSourceRecordSize = 20;
constexpr std::uint32_t kNoString = 0xFFFFFFFF;
constexpr std::uint32_t kPositionRecordHead = 8;
constexpr std::uint32_t kPositionEntrySize = 12;

struct IcodeHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t codeSize;
  std::uint32_t positionsSize;
  std::int32_t initOffset;
  std::int32_t mainOffset;
  std::int32_t firstDefinition;
  std::uint32_t slotCount;
  std::uint32_t creationTime;
  std::uint32_t belowCreationTime;
};

constexpr std::uint32_t positionRecordSize(std::uint32_t count) { return (kPositionEntrySize * count + 27) & ~7u; }
constexpr std::uint32_t identEntrySize(std::uint32_t length) { return (length + 8) & ~1u; }

void decodeIcodeHeader(const std::uint8_t bytes[kIcodeHeaderSize], IcodeHeader &header);

// Reads the position table of a loaded unit from its icode file; null (with
// the warning "Error reading icode file.") when the file no longer holds it.
PositionTable *readIcodePositions(RequestContext &ctx, CodeUnit &unit);

// Checks the code of a unit read from an icode file and rewrites every
// identifier operand through map (file number -> request number, for file
// numbers below mapCount). False when the code is damaged: a byte that is no
// instruction, an instruction cut off by the end of the code, a distance
// that leads outside the code or into an instruction, a header whose links,
// entries or back distance do not fit, an identifier number beyond the map,
// a built-in number that does not stay below 256, unit offsets that are no
// instruction, or code that does not end with END.
bool checkAndRenumberCode(CodeUnit &unit, const std::uint16_t *map, std::uint32_t mapCount);
