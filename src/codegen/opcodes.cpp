/*
 * Expands the opcode list into a table indexed by opcode byte, built at compile time, and stops
 * the build when two list entries carry the same code.
 */
#include "codegen/opcodes.h"

namespace {

constexpr std::array<OpcodeInfo, 256> makeOpcodeTable() {
  std::array<OpcodeInfo, 256> table{};
  for (auto &entry : table) entry = {nullptr, Layout::Invalid};
#define KORVEX_OP_ENTRY(name, code, layout) table[code] = {#name, Layout::layout};
  KORVEX_OPCODES(KORVEX_OP_ENTRY)
#undef KORVEX_OP_ENTRY
  return table;
}

// Two instructions with one code would silently shadow each other.
constexpr int countListed() {
  int n = 0;
#define KORVEX_OP_COUNT(name, code, layout) ++n;
  KORVEX_OPCODES(KORVEX_OP_COUNT)
#undef KORVEX_OP_COUNT
  return n;
}

// Counts the filled entries: an opcode with a code already used overwrites the earlier one, so the
// count falls below countListed.
constexpr int countDistinct(const std::array<OpcodeInfo, 256> &table) {
  int n = 0;
  for (const auto &entry : table)
    if (entry.layout != Layout::Invalid) ++n;
  return n;
}

} // namespace

constinit const std::array<OpcodeInfo, 256> kOpcodeTable = makeOpcodeTable();

static_assert(countDistinct(makeOpcodeTable()) == countListed(), "two opcodes share a code");
