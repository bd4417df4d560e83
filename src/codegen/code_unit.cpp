#include "codegen/code_unit.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "codegen/icode_format.h"
#include "codegen/opcodes.h"
#include "core/context.h"
#include "core/pool.h"

namespace {

PositionTable *newPositionTable(RequestContext &ctx, std::uint32_t capacity) {
  auto *table = poolNew<PositionTable>(ctx);
  table->count = 0;
  table->capacity = capacity;
  table->entries = capacity ? poolNew<PositionEntry>(ctx, capacity) : nullptr;
  return table;
}

void growPositions(RequestContext &ctx, PositionTable &table) {
  // A table made with capacity 0 has nothing to double, so it starts at 30. The old array is not
  // freed here.
  std::uint32_t capacity = table.capacity ? table.capacity * 2 : kInitialPositions;
  auto *entries = poolNew<PositionEntry>(ctx, capacity);
  if (table.count) std::memcpy(entries, table.entries, table.count * sizeof(PositionEntry));
  table.entries = entries;
  table.capacity = capacity;
}

// Index of the last entry whose offset is not beyond codeOffset; -1 when none.
long lastEntryAtOrBefore(const PositionTable &table, std::uint32_t codeOffset) {
  // Binary search that remembers the best match: with offsets 0, 4, 10 and codeOffset 7, entry 1
  // (4) is kept, entry 2 (10) is beyond, and the result is 1.
  long low = 0, high = static_cast<long>(table.count) - 1, found = -1;
  while (low <= high) {
    long middle = low + (high - low) / 2;
    if (table.entries[middle].codeOffset <= codeOffset) {
      found = middle;
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return found;
}

} // namespace

void createCodeState(RequestContext &ctx) {
  auto *state = poolNew<CodeState>(ctx);
  *state = CodeState{};
  ctx.code = state;
}

// The alignment pads the link to 16 bytes, so the memory after it starts on a 16-byte multiple
// whenever the block does.
struct alignas(16) HeapBlock {
  HeapBlock *next;
};

void releaseCodeState(RequestContext &ctx) {
  if (!ctx.code) return;
  for (HeapBlock *block = ctx.code->heapBlocks; block;) {
    // Read before the free, which ends the block's life.
    HeapBlock *next = block->next;
    std::free(block);
    block = next;
  }
  ctx.code = nullptr;
}

void *heapBlock(RequestContext &ctx, std::size_t bytes) {
  auto *block = static_cast<HeapBlock *>(std::malloc(sizeof(HeapBlock) + bytes));
  // Pool memory is not linked into heapBlocks, so releaseCodeState does not free it.
  if (!block) return poolAlloc(ctx, bytes); // which reports the exhausted memory
  block->next = ctx.code->heapBlocks;
  ctx.code->heapBlocks = block;
  return block + 1;
}

CodeUnit *newCodeUnit(RequestContext &ctx) {
  auto *unit = poolNew<CodeUnit>(ctx);
  *unit = CodeUnit{};
  unit->code = static_cast<std::uint8_t *>(poolAlloc(ctx, kInitialCodeSize));
  std::memset(unit->code, kFillByte, kInitialCodeSize);
  unit->size = kInitialCodeSize;
  unit->initOffset = -1;
  unit->firstDefinition = -1;
  unit->positions = newPositionTable(ctx, kInitialPositions);
  unit->creationTime = static_cast<std::uint32_t>(std::time(nullptr));
  unit->below = ctx.code->installed;
  if (unit->below) unit->belowCreationTime = unit->below->creationTime;
  return unit;
}

void addPosition(RequestContext &ctx, CodeUnit &unit, std::uint32_t codeOffset, Position pos) {
  PositionTable *table = unit.positions;
  if (!table) table = unit.positions = newPositionTable(ctx, kInitialPositions);
  // Lookups search the table; an entry out of order would hide others.
  if (table->count && codeOffset <= table->entries[table->count - 1].codeOffset) return;
  if (table->count == table->capacity) growPositions(ctx, *table);
  table->entries[table->count++] = {codeOffset, static_cast<std::uint32_t>(pos.line | pos.column << 16), pos.file};
}

const PositionTable *unitPositions(RequestContext &ctx, CodeUnit &unit) {
  if (!unit.positions) {
    unit.positions = readIcodePositions(ctx, unit);
    // Keeping an empty table makes a failed read happen once, not at each lookup.
    if (!unit.positions) unit.positions = newPositionTable(ctx, 0);
  }
  return unit.positions;
}

Position positionAt(RequestContext &ctx, CodeUnit &unit, std::uint32_t codeOffset) {
  const PositionTable *table = unitPositions(ctx, unit);
  long i = lastEntryAtOrBefore(*table, codeOffset);
  return i < 0 ? kNoPosition : entryPosition(table->entries[i]);
}

const PositionEntry *positionEntryAt(RequestContext &ctx, CodeUnit &unit, std::uint32_t codeOffset) {
  const PositionTable *table = unitPositions(ctx, unit);
  long i = lastEntryAtOrBefore(*table, codeOffset);
  return i >= 0 && table->entries[i].codeOffset == codeOffset ? &table->entries[i] : nullptr;
}
