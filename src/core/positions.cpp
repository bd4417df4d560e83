#include "core/positions.h"

#include <cstring>

#include "core/dynarray.h"
#include "core/pool.h"

void createSourceFiles(RequestContext &ctx) {
  SourceFiles *table = poolNew<SourceFiles>(ctx);
  table->capacity = kInitialSourceFiles;
  table->count = 0;
  MakeArray(ctx, table->entries, table->capacity);
  ctx.sources = table;
}

void releaseSourceFiles(RequestContext &ctx) { ctx.sources = nullptr; }

void resetSourceFiles(RequestContext &ctx) { ctx.sources->count = 0; }

void truncateSourceFiles(RequestContext &ctx, std::size_t count) {
  if (count < ctx.sources->count) ctx.sources->count = count;
}

std::uint16_t registerSource(RequestContext &ctx, const char *fileName, const char *includeName, SourceKind kind) {
  SourceFiles *table = ctx.sources;
  for (std::size_t i = 0; i < table->count; ++i)
    if (std::strcmp(table->entries[i].fileName, fileName) == 0) return static_cast<std::uint16_t>(i + 1);
  if (table->count == kMaxSourceFiles) return 0;
  if (table->count == table->capacity) {
    ExtendArray(ctx, table->entries, table->capacity);
    if (!table->entries) memoryLimitExceeded(ctx);
  }
  SourceFile &entry = table->entries[table->count++];
  entry.includeName = poolStrdup(ctx, includeName);
  entry.fileName = poolStrdup(ctx, fileName);
  entry.includeOnce = false;
  entry.kind = kind;
  entry.modTime = 0;
  return static_cast<std::uint16_t>(table->count);
}

SourceFile *sourceFile(const RequestContext &ctx, std::uint16_t number) {
  const SourceFiles *table = ctx.sources;
  if (!table || number == 0 || number > table->count) return nullptr;
  return &table->entries[number - 1];
}

const char *sourceFileName(const RequestContext &ctx, std::uint16_t number) {
  const SourceFile *entry = sourceFile(ctx, number);
  return entry ? entry->fileName : "";
}
