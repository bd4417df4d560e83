// The session file: a binary image of a tuple and everything it reaches.
// Session variables and the saved form input of a POST use the same format.
//
// Little-endian throughout.
//
//   Header, 52 bytes
//      0  u32   magic 0x02B026B3
//      4  u32   identifier count of the writing request's table
//      8  u32   size of the data part in bytes
//     12  20    client address of the writing request, zero-terminated (at most 19 characters)
//     32  20    application key, zero-terminated (cut to 19 characters)
//
//   Identifier table: the identifiers the data uses (class and field names),
//   in increasing number: u16 number (the writer's), u16 length, the spelling
//   without terminator. Ends with number 0 and length 0.
//
//   Data part: one node per tuple or closure environment, depth first in
//   field order from the root at offset 0; a tuple reached twice (shared, or
//   through a cycle) is stored once. A node:
//      0  i32   capacity (written equal to count)
//      4  i32   count
//      8  u32   refCount (written as 0)
//     12  u32   class: the writer's number of the class's global name
//     16  u32   offset of the field array: always the node's offset + 24
//     20  u32   0
//     24        count field records of 24 bytes:
//                  0 u32 payload0   String: offset of its bytes; Tuple, Closure:
//                                   offset of the target node; else the value's
//                  4 u32 payload1   String: length; Closure: code reference (meaningless
//                                   to a reader); Real: the high word
//                  8 u8  type, 9 u8 flags, 10..15 spare
//                 16 u16 ident (the writer's number, 0 for a positional field)
//                 18..23 spare
//               then the bytes of the node's strings in field order, each
//               followed by a zero byte; zero bytes up to a multiple of 8;
//               then the nodes of its Tuple and Closure fields in field
//               order, each only if not stored before.
//
// All offsets of the data part count from its first byte.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t kSessionMagic = 0x02B026B3;

constexpr std::size_t kSessionHeaderSize = 52;
constexpr std::size_t kHeaderMagic = 0;
constexpr std::size_t kHeaderIdentCount = 4;
constexpr std::size_t kHeaderDataSize = 8;
constexpr std::size_t kHeaderClientAddress = 12;
constexpr std::size_t kHeaderAppKey = 32;
constexpr std::size_t kHeaderTextSize = 20; // both texts: at most 19 characters and a zero byte
constexpr std::size_t kHeaderTextLimit = kHeaderTextSize - 1;

constexpr std::size_t kIdentEntryHead = 4; // number and length

constexpr std::size_t kNodeSize = 24;
constexpr std::size_t kNodeCapacity = 0;
constexpr std::size_t kNodeCount = 4;
constexpr std::size_t kNodeRefCount = 8;
constexpr std::size_t kNodeClass = 12;
constexpr std::size_t kNodeFields = 16;

constexpr std::size_t kFieldRecordSize = 24;
constexpr std::size_t kFieldPayload0 = 0;
constexpr std::size_t kFieldPayload1 = 4;
constexpr std::size_t kFieldType = 8;
constexpr std::size_t kFieldFlags = 9;
constexpr std::size_t kFieldValueSpare = 10; // 6 bytes
constexpr std::size_t kFieldIdent = 16;
constexpr std::size_t kFieldSpare = 18;      // 6 bytes

constexpr std::uint64_t roundUpTo8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }
