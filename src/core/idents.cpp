#include "core/idents.h"

#include <cstring>

#include "core/dynarray.h"
#include "core/errors.h"
#include "core/pool.h"

namespace {

constexpr std::size_t kInitialIdentSlots = 512;

constexpr unsigned char up(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

bool sameSpelling(const char *a, const char *b, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

IdentEntry *newEntry(RequestContext &ctx, const char *text, std::size_t length, Ident id, Ident next) {
  auto *entry = static_cast<IdentEntry *>(poolAlloc(ctx, sizeof(IdentEntry) + length + 1));
  entry->nextInBucket = next;
  entry->ident = id;
  entry->length = static_cast<std::uint32_t>(length);
  char *spelling = reinterpret_cast<char *>(entry + 1);
  if (length) std::memcpy(spelling, text, length);
  spelling[length] = '\0';
  return entry;
}

const IdentEntry *entryOf(const RequestContext &ctx, Ident id) {
  const IdentTable *table = ctx.idents;
  if (!table || id == kNoIdent || id > table->count) return nullptr;
  return table->entries[id];
}

} // namespace

unsigned identBucket(const char *text, std::size_t length) {
  if (length == 0) return 0;
  auto first = static_cast<unsigned char>(text[0]);
  auto last = static_cast<unsigned char>(text[length - 1]);
  return (up(last) * 11u + up(first) + static_cast<unsigned>(length) * 26u) & 255u;
}

void createIdents(RequestContext &ctx) {
  IdentTable *table = poolNew<IdentTable>(ctx);
  std::memset(table, 0, sizeof *table);
  table->capacity = kInitialIdentSlots;
  MakeArray(ctx, table->entries, table->capacity);
  ctx.idents = table;
}

void releaseIdents(RequestContext &ctx) { ctx.idents = nullptr; }

void resetIdents(RequestContext &ctx) {
  IdentTable *table = ctx.idents;
  std::memset(table->buckets, 0, sizeof table->buckets);
  table->count = table->seeded = 0;
}

Ident findIdent(const RequestContext &ctx, const char *text, std::size_t length) {
  const IdentTable *table = ctx.idents;
  for (Ident id = table->buckets[identBucket(text, length)]; id != kNoIdent;) {
    const IdentEntry *entry = table->entries[id];
    if (entry->length == length && sameSpelling(entry->spelling(), text, length)) return id;
    id = entry->nextInBucket;
  }
  return kNoIdent;
}

Ident internIdent(RequestContext &ctx, const char *text, std::size_t length) {
  if (Ident known = findIdent(ctx, text, length)) return known;
  IdentTable *table = ctx.idents;
  unsigned bucket = identBucket(text, length);
  if (table->count == kLastIdent) fatalError(ctx, kTooManyIdentifiers, kNoPosition, "");
  if (table->count + 1 >= table->capacity) {
    ExtendArray(ctx, table->entries, table->capacity);
    if (!table->entries) memoryLimitExceeded(ctx);
  }
  auto id = static_cast<Ident>(table->count + 1);
  table->entries[id] = newEntry(ctx, text, length, id, table->buckets[bucket]);
  table->buckets[bucket] = id;
  table->count = id;
  return id;
}

const char *identText(const RequestContext &ctx, Ident id) {
  const IdentEntry *entry = entryOf(ctx, id);
  return entry ? entry->spelling() : nullptr;
}

std::size_t identLength(const RequestContext &ctx, Ident id) {
  const IdentEntry *entry = entryOf(ctx, id);
  return entry ? entry->length : 0;
}
