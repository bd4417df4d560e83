#include "server/ident_seed.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "builtins/families.h"
#include "builtins/registry.h"
#include "core/context.h"
#include "core/dynarray.h"
#include "core/idents.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "db/catalog_builtins.h"
#include "debug/compedit_builtins.h"
#include "session/session_builtins.h"

namespace {

// The kept copy. Its entries and records are never changed: identifiers
// added later link to them and never the other way round.
struct Seed {
  Ident buckets[kIdentBuckets];
  std::size_t count;
  const IdentEntry **entries; // 1..count
  BuiltinTable builtins;
};

// A copy of `bytes` from `from` for the life of the process.
template <class T> T *keep(const T *from, std::size_t bytes) {
  return static_cast<T *>(std::memcpy(::operator new(bytes), from, bytes));
}

const Seed *takeSeed(const RequestContext &ctx) {
  const IdentTable &idents = *ctx.idents;
  auto *seed = new Seed{};
  // Buckets hold identifier numbers, not addresses, so they stay valid in the copy.
  std::memcpy(seed->buckets, idents.buckets, sizeof seed->buckets);
  seed->count = idents.count;
  seed->entries = new const IdentEntry *[idents.count + 1]{};
  for (std::size_t id = 1; id <= idents.count; ++id) {
    const IdentEntry *entry = idents.entries[id];
    // The text lies behind the entry with a closing byte: a name of length 4 takes 5 bytes more
    // than the struct.
    seed->entries[id] = keep(entry, sizeof(IdentEntry) + entry->length + 1);
  }
  // The records keep their order, newest first, and their slots.
  const BuiltinTable &builtins = *ctx.builtins;
  Builtin **link = &seed->builtins.head;
  for (const Builtin *record = builtins.head; record; record = record->next) {
    Builtin *copy = keep(record, sizeof *record);
    // A record its slot does not point to stays reachable through the list alone.
    if (builtins.slots[record->name] == record) seed->builtins.slots[record->name] = copy;
    *link = copy;
    link = &copy->next;
  }
  *link = nullptr;
  return seed;
}

void applySeed(RequestContext &ctx, const Seed &seed) {
  IdentTable &idents = *ctx.idents;
  while (idents.capacity <= seed.count + 1) {
    ExtendArray(ctx, idents.entries, idents.capacity);
    if (!idents.entries) memoryLimitExceeded(ctx);
  }
  std::memcpy(idents.buckets, seed.buckets, sizeof idents.buckets);
  std::memcpy(idents.entries + 1, seed.entries + 1, seed.count * sizeof(IdentEntry *));
  idents.count = idents.seeded = seed.count;
  auto *table = poolNew<BuiltinTable>(ctx);
  std::memcpy(table, &seed.builtins, sizeof *table);
  ctx.builtins = table;
}

// The general group: the families in this order. A family's names are
// interned in its table's order, so a new family goes at the end, and the
// whole list must keep every name among the first 256 identifiers. Then
// tickets and digests (_ticket_encode, _ticket_decode, _ticket_valid,
// _ticket_close, MD5), the session functions with and without their leading
// underscore, and the component editor's functions. Families added since
// follow at the end, so that the numbers of the names before them stay.
const BuiltinEntry *const kBuiltinGroups[] = {
    kStringBuiltins, kConversionBuiltins, kTupleBuiltins,    kFieldBuiltins,     kClassBuiltins,
    kIncludeBuiltins, kTimeBuiltins,      kCryptBuiltins,    kFileBuiltins,      kConfigBuiltins,
    kHttpBuiltins,   kSystemBuiltins,     kDatabaseBuiltins, kSessionObjectBuiltins,
    kTicketBuiltins, kSessionBuiltins,    kEditingBuiltins,  kTokenBuiltins,     kNumberBuiltins,
    kJsonBuiltins,   kUnicodeBuiltins,
    kRegexBuiltins,  kPasswordBuiltins,   kCsrfBuiltins,     kHttpRequestBuiltins,
};

} // namespace

void registerServerBuiltins(RequestContext &ctx) { registerBuiltins(ctx, kBuiltinGroups); }

void seedIdentsAndBuiltins(RequestContext &ctx) {
  static std::atomic<const Seed *> kept{nullptr};
  static std::mutex taking;
  if (const Seed *seed = kept.load(std::memory_order_acquire)) return applySeed(ctx, *seed);
  internPredefinedIdents(ctx);
  registerServerBuiltins(ctx);
  std::lock_guard<std::mutex> guard(taking);
  if (!kept.load(std::memory_order_relaxed)) kept.store(takeSeed(ctx), std::memory_order_release);
}
