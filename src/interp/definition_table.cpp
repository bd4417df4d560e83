#include "interp/definition_table.h"

#include <algorithm>

#include "codegen/code_bytes.h"
#include "codegen/code_unit.h"
#include "codegen/headers.h"
#include "core/context.h"
#include "core/pool.h"
#include "frontend/definitions.h"
#include "interp/frame.h"

namespace {

// Inheritance comes from the code; a cycle, a runaway chain or a class
// inheriting one class many times in a damaged unit ends the search here.
constexpr int kMaxInheritanceDepth = 99;
constexpr int kMaxClassesSearched = 4096;

DefinitionTable &table(RequestContext &ctx) { return *interpState(ctx).definitions; }

// The header a link at `field` leads to, or none. Links lead forward only.
HeaderRef follow(const HeaderRef &from, std::uint32_t field) {
  std::uint32_t link = readU32(from.bytes() + field);
  if (link == kNoLink) return {};
  // Links count from the start of the header, not from the field: a header at 100 with link 40
  // leads to 140. Requiring a larger offset each time makes every member chain end, even in a
  // damaged unit.
  std::int64_t next = static_cast<std::int64_t>(from.offset) + static_cast<std::int32_t>(link);
  if (next <= from.offset || next + kProcEntries > from.unit->length) return {};
  HeaderRef h{from.unit, static_cast<std::uint32_t>(next)};
  return h.isClass() || h.isProcedure() ? h : HeaderRef{};
}

// Finds the unit's record or adds one with no members marked. The reference points into an array
// that is replaced on growth, so it must not be held across a call that adds another unit.
InstalledUnit &installedUnit(RequestContext &ctx, CodeUnit &unit) {
  DefinitionTable &t = table(ctx);
  for (std::uint32_t i = 0; i < t.unitCount; ++i)
    if (t.units[i].unit == &unit) return t.units[i];
  if (t.unitCount == t.unitCapacity) {
    std::uint32_t capacity = t.unitCapacity * 2 + 4;
    auto *units = poolNew<InstalledUnit>(ctx, capacity);
    for (std::uint32_t i = 0; i < t.unitCount; ++i) units[i] = t.units[i];
    t.units = units;
    t.unitCapacity = capacity;
  }
  std::uint32_t bytes = unit.length / 16 + 1; // one bit per even offset
  auto *bits = static_cast<std::uint8_t *>(poolAlloc(ctx, bytes));
  for (std::uint32_t i = 0; i < bytes; ++i) bits[i] = 0;
  t.units[t.unitCount] = {&unit, bits};
  return t.units[t.unitCount++];
}

// Offset 38 is bit 3 of byte 2. Offset 39 would share that bit, so headers are told apart only at
// even offsets.
bool isMember(const InstalledUnit &u, std::uint32_t offset) {
  return u.memberBits[offset / 16] & (1u << (offset / 2 % 8));
}
void markMember(InstalledUnit &u, std::uint32_t offset) { u.memberBits[offset / 16] |= 1u << (offset / 2 % 8); }

// The members of a class are entered after the top-level chain; they are
// marked now so that they do not displace a top-level definition of their
// name (a method `show` must not hide the global `show`).
void markMembers(InstalledUnit &u, const HeaderRef &cls) {
  if (!classUsable(cls)) return;
  for (HeaderRef m = follow(cls, kClassMembers); m; m = follow(m, linkField(m.kind()))) markMember(u, m.offset);
}

// Doubles from the present capacity, or from 256, until the name fits: name 600 gives 1024. New
// slots are emptied because lookupDefinition reads any slot below the capacity.
void growEntries(RequestContext &ctx, DefinitionTable &t, Ident name) {
  if (name < t.capacity) return;
  std::uint32_t capacity = t.capacity ? t.capacity : 256;
  while (capacity <= name) capacity *= 2;
  auto *entries = poolNew<DefinitionEntry>(ctx, capacity);
  for (std::uint32_t i = 0; i < capacity; ++i) entries[i] = i < t.capacity ? t.entries[i] : DefinitionEntry{};
  t.entries = entries;
  t.capacity = capacity;
}

void enterDefinition(RequestContext &ctx, Ident name, CodeUnit &unit, std::uint32_t headerOffset) {
  DefinitionTable &t = table(ctx);
  InstalledUnit &u = installedUnit(ctx, unit);
  HeaderRef header{&unit, headerOffset};
  bool member = isMember(u, headerOffset);
  if (header.isClass()) markMembers(u, header);
  if (name == kNoIdent) return;
  growEntries(ctx, t, name);
  ++t.generation;
  DefinitionEntry &entry = t.entries[name];
  if (member && entry.header && !entry.member) return;
  entry = {header, member};
}

NodeKind procedureKind(const HeaderRef &proc) {
  return proc.kind() == static_cast<std::uint8_t>(Op::DEFENV_HEADER) ? TKdefenv : TKdef;
}

CompiledTag compiledTag(const HeaderRef &h) {
  CompiledTag tag;
  if (!h) return tag;
  tag.handle = h.bytes();
  if (h.isClass()) {
    tag.kind = TKclass;
    tag.flags = readU16(h.bytes() + kClassFlags);
    if (HeaderRef ctor = constructorOf(h)) tag.constructorKind = procedureKind(ctor);
  } else {
    tag.kind = procedureKind(h);
    tag.flags = readU16(h.bytes() + kProcFlags);
  }
  return tag;
}

// Entries of units dropped since (a stale library loaded to try the page's
// icode) stay in the table; with no unit installed they are not the code
// that the text is compiled on.
CompiledTag runtimeDefinition(RequestContext &ctx, Ident name) {
  if (!ctx.code || !ctx.code->installed) return {};
  return compiledTag(lookupDefinition(ctx, name));
}

// The handle is the header address that compiledTag gave out; classOfRef turns it back into a unit
// and offset.
CompiledTag compiledMember(RequestContext &ctx, const void *compiledClass, Ident name) {
  HeaderRef cls = classOfRef(ctx, static_cast<const ClassHeader *>(compiledClass));
  return compiledTag(findMethod(ctx, cls, name));
}

bool sameHeader(const HeaderRef &a, const HeaderRef &b) { return a.unit == b.unit && a.offset == b.offset; }

HeaderRef classHoldingAt(RequestContext &ctx, const HeaderRef &cls, const HeaderRef &proc, int depth, int &budget) {
  if (!classUsable(cls) || depth > kMaxInheritanceDepth || --budget < 0) return {};
  if (sameHeader(constructorOf(cls), proc)) return cls;
  for (HeaderRef m = follow(cls, kClassMembers); m; m = follow(m, linkField(m.kind())))
    if (sameHeader(m, proc)) return cls;
  std::uint16_t inherited = readU16(cls.bytes() + kClassInheritedCount);
  for (std::uint16_t i = 0; i < inherited; ++i) {
    HeaderRef super = lookupDefinition(ctx, readU16(cls.bytes() + kClassInherited + 2 * i));
    if (!super.isClass()) continue;
    if (HeaderRef found = classHoldingAt(ctx, super, proc, depth + 1, budget)) return found;
  }
  return {};
}

// The depth limits one path, while the budget is shared by reference across the whole search.
// Depth alone would not do: a class listing itself twice would double the visits at each level.
HeaderRef findMethodAt(RequestContext &ctx, const HeaderRef &cls, Ident name, int depth, int &budget) {
  if (!classUsable(cls) || depth > kMaxInheritanceDepth || --budget < 0) return {};
  // This ends only the present branch, superclasses included; the caller goes on with its next
  // inherited class.
  if (readU16(cls.bytes() + kClassName) == name) return {};
  for (HeaderRef m = follow(cls, kClassMembers); m; m = follow(m, linkField(m.kind())))
    if (readU16(m.bytes() + kProcName) == name) return m; // the name as written, for classes too
  std::uint16_t inherited = readU16(cls.bytes() + kClassInheritedCount);
  for (std::uint16_t i = 0; i < inherited; ++i) {
    // Superclasses are found by name at the time of the search, so redefining one changes what its
    // subclasses inherit. Names that are undefined or now mean a procedure are skipped.
    HeaderRef super = lookupDefinition(ctx, readU16(cls.bytes() + kClassInherited + 2 * i));
    if (!super.isClass()) continue;
    if (HeaderRef found = findMethodAt(ctx, super, name, depth + 1, budget)) return found;
  }
  return {};
}

} // namespace

bool HeaderRef::isClass() const { return unit && isClassHeader(kind()); }
bool HeaderRef::isProcedure() const { return unit && isProcedureHeader(kind()); }

void installDefinitionTable(RequestContext &ctx) {
  auto *t = poolNew<DefinitionTable>(ctx);
  *t = DefinitionTable{};
  t->generation = 1;
  interpState(ctx).definitions = t;
  if (ctx.code) ctx.code->enterDefinition = enterDefinition;
  if (ctx.definitions) {
    ctx.definitions->runtimeDefinition = runtimeDefinition;
    ctx.definitions->compiledMember = compiledMember;
  }
}

// Only the name entries are copied. Units and member marks stay after a restore, so classOfRef
// still resolves objects whose class came from a unit installed in between.
DefinitionSnapshot saveDefinitions(RequestContext &ctx) {
  const DefinitionTable &t = table(ctx);
  auto *entries = poolNew<DefinitionEntry>(ctx, t.capacity ? t.capacity : 1);
  std::copy(t.entries, t.entries + t.capacity, entries);
  return {entries, t.capacity};
}

void restoreDefinitions(RequestContext &ctx, const DefinitionSnapshot &saved) {
  DefinitionTable &t = table(ctx);
  ++t.generation;
  // Names beyond the snapshot had no entry then.
  for (std::uint32_t i = 0; i < t.capacity; ++i) t.entries[i] = i < saved.count ? saved.entries[i] : DefinitionEntry{};
}

// Gives none rather than failing when the table has not been created yet.
HeaderRef lookupDefinition(RequestContext &ctx, Ident name) {
  if (!ctx.interp || !ctx.interp->definitions) return {};
  const DefinitionTable &t = table(ctx);
  return name < t.capacity ? t.entries[name].header : HeaderRef{};
}

// Searches the units for the one whose code contains the address, then checks the header there
// before handing it out.
HeaderRef classOfRef(RequestContext &ctx, const ClassHeader *classRef) {
  if (!classRef || !ctx.interp || !ctx.interp->definitions) return {};
  const auto *p = reinterpret_cast<const std::uint8_t *>(classRef);
  const DefinitionTable &t = table(ctx);
  for (std::uint32_t i = 0; i < t.unitCount; ++i) {
    CodeUnit *unit = t.units[i].unit;
    if (p >= unit->code && p < unit->code + unit->length) {
      HeaderRef h{unit, static_cast<std::uint32_t>(p - unit->code)};
      return classUsable(h) ? h : HeaderRef{};
    }
  }
  return {};
}

// The inverse of classOfRef. The header must not be empty, since bytes() goes through the unit.
ClassHeader *asClassRef(const HeaderRef &cls) {
  return reinterpret_cast<ClassHeader *>(const_cast<std::uint8_t *>(cls.bytes()));
}

// The fixed part is checked before the entry count is read from it, and the count before the full
// length is trusted. The code must start before the header: offset 200 with back -80 gives 120.
bool procedureUsable(const HeaderRef &proc) {
  if (!proc.isProcedure() || proc.offset + kProcEntries > proc.unit->length) return false;
  const std::uint8_t *h = proc.bytes();
  std::uint32_t entries = readU16(h + kProcEntryCount);
  if (proc.offset + procedureHeaderLength(entries) > proc.unit->length) return false;
  if (readU16(h + kProcParameters) > entries) return false;
  std::int32_t back = readI16(h + kProcBack);
  return back < 0 && static_cast<std::int64_t>(proc.offset) + back >= 0;
}

bool classUsable(const HeaderRef &cls) {
  if (!cls.isClass() || cls.offset + kClassInherited > cls.unit->length) return false;
  return cls.offset + classHeaderLength(readU16(cls.bytes() + kClassInheritedCount)) <= cls.unit->length;
}

// Unlike follow, this accepts links that lead backwards. The range check must come before
// procedureUsable, which reads the kind byte at that offset.
HeaderRef constructorOf(const HeaderRef &cls) {
  if (!classUsable(cls)) return {};
  std::uint32_t link = readU32(cls.bytes() + kClassConstructor);
  if (link == kNoLink) return {};
  std::int64_t at = static_cast<std::int64_t>(cls.offset) + static_cast<std::int32_t>(link);
  if (at < 0 || at >= cls.unit->length) return {};
  HeaderRef ctor{cls.unit, static_cast<std::uint32_t>(at)};
  return procedureUsable(ctor) ? ctor : HeaderRef{};
}

HeaderRef findMethod(RequestContext &ctx, const HeaderRef &cls, Ident name) {
  int budget = kMaxClassesSearched;
  return findMethodAt(ctx, cls, name, 0, budget);
}

HeaderRef classHolding(RequestContext &ctx, const HeaderRef &cls, const HeaderRef &proc) {
  int budget = kMaxClassesSearched;
  return classHoldingAt(ctx, cls, proc, 0, budget);
}
