// The run-time definition table: for each name, the compiled procedure or
// class header defined under it, filled as units are installed. Also the
// reading of those headers (procedures, classes, their members) that calls
// and objects need, checked against the unit they lie in.
#pragma once

#include <cstdint>

#include "codegen/code_unit.h"
#include "codegen/headers.h"
#include "core/idents.h"

struct RequestContext;
struct CodeUnit;
struct ClassHeader;

// A procedure or class header within its unit; `unit` null for none.
struct HeaderRef {
  CodeUnit *unit = nullptr;
  std::uint32_t offset = 0;

  explicit operator bool() const { return unit != nullptr; }
  const std::uint8_t *bytes() const { return unit->code + offset; }
  std::uint8_t kind() const { return *bytes(); }
  bool isClass() const;
  bool isProcedure() const;
};

// One installed unit; `memberBits` marks the headers that are class members.
struct InstalledUnit {
  CodeUnit *unit;
  std::uint8_t *memberBits;
};

struct DefinitionEntry {
  HeaderRef header;
  bool member; // entered through a class's member chain
};

struct DefinitionTable {
  DefinitionEntry *entries; // indexed by Ident
  std::uint32_t capacity;
  InstalledUnit *units;
  std::uint32_t unitCount;
  std::uint32_t unitCapacity;
  // Changes whenever an entry may have changed (a unit installed, entries
  // restored): what a call site found under a name stays valid while it
  // stays the same. Never 0.
  std::uint64_t generation;
};

// Creates the table and plugs it into unit installation and the front end's
// look-ups of compiled definitions.
void installDefinitionTable(RequestContext &ctx);

// The entries as they stand, to be put back once a unit that was installed
// only for a while has run (a dynamic include).
struct DefinitionSnapshot {
  DefinitionEntry *entries;
  std::uint32_t count;
};
DefinitionSnapshot saveDefinitions(RequestContext &ctx);
void restoreDefinitions(RequestContext &ctx, const DefinitionSnapshot &saved);

// The definition of a name; none when there is none.
HeaderRef lookupDefinition(RequestContext &ctx, Ident name);
// The class header a tuple's classRef points to; none for the root class,
// a null class and classes that lie in no installed unit.
HeaderRef classOfRef(RequestContext &ctx, const ClassHeader *classRef);
ClassHeader *asClassRef(const HeaderRef &cls);

// Procedure headers. A procedure header is usable when its entry table and
// the code it points back to lie inside its unit.
bool procedureUsable(const HeaderRef &proc);
inline std::uint32_t procedureCodeOffset(const HeaderRef &proc) {
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(proc.offset) + readI16(proc.bytes() + kProcBack));
}

// Class headers.
bool classUsable(const HeaderRef &cls);
// The constructor (own or inherited, as the header records it); none
// without one.
HeaderRef constructorOf(const HeaderRef &cls);
// A member (procedure or nested class) named `name` of the class or,
// depth-first in order, of the classes it inherits from. A class never
// yields its own name.
HeaderRef findMethod(RequestContext &ctx, const HeaderRef &cls, Ident name);
// The class that has `proc` as its constructor or member: `cls` or, searched
// as findMethod searches, a class it inherits from; none when no such.
HeaderRef classHolding(RequestContext &ctx, const HeaderRef &cls, const HeaderRef &proc);
