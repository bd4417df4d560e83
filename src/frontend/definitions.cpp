#include "frontend/definitions.h"

#include <cstring>

#include "core/dynarray.h"
#include "core/pool.h"
#include "core/predefined_idents.h"

namespace {

constexpr std::size_t kInitialGlobalSlots = 256;

// The method mark is one shared record that is never a definition.
Node gMethodMark{nullptr, TKnone, kNoPosition};

DefinitionState &stateOf(const RequestContext &ctx) { return *ctx.definitions; }

void growGlobal(RequestContext &ctx, Ident name) {
  DefinitionState &state = stateOf(ctx);
  while (name >= state.capacity) {
    std::size_t old = state.capacity;
    ExtendArray(ctx, state.global, state.capacity);
    if (!state.global) memoryLimitExceeded(ctx);
    // Only the added slots are cleared. The old ones keep their definitions, and the new ones must
    // read as undefined.
    std::memset(state.global + old, 0, (state.capacity - old) * sizeof(Node *));
  }
}

Node *methodIn(ClassRecord *cls, Ident name) {
  for (Node *m = cls->methods; m; m = m->next) {
    // The list mixes nested classes with defs, and the two record types keep their names in
    // different places.
    Ident methodName = m->kind == TKclass ? reinterpret_cast<ClassRecord *>(m)->name
                                          : reinterpret_cast<Definition *>(m)->name;
    if (methodName == name) return m;
  }
  return nullptr;
}

// Depth first: the class's own methods, then each superclass in list order. When two superclasses
// share a base, the base is searched through the first and skipped through the second.
Node *findIn(ClassRecord *cls, Ident name, std::uint32_t generation) {
  if (cls->visited == generation) return nullptr;
  cls->visited = generation;
  if (Node *own = methodIn(cls, name)) return own;
  for (SuperEntry *s = cls->supers; s; s = reinterpret_cast<SuperEntry *>(s->header.next))
    if (s->header.kind == TKsuper && s->superclass)
      if (Node *inherited = findIn(s->superclass, name, generation)) return inherited;
  return nullptr;
}

} // namespace

void createDefinitions(RequestContext &ctx) {
  DefinitionState *state = poolNew<DefinitionState>(ctx);
  *state = DefinitionState{};
  state->capacity = kInitialGlobalSlots;
  ctx.definitions = state;
  MakeArray(ctx, state->global, state->capacity);
  if (!state->global) memoryLimitExceeded(ctx);
  std::memset(state->global, 0, state->capacity * sizeof(Node *));
  // This class is reached through state->object; it is not entered in the global table here.
  state->object = newClass(ctx, kNoPosition, idObject);
}

// Drops the pointer and frees nothing itself. Functions that read the state must not be called
// after this.
void releaseDefinitions(RequestContext &ctx) { ctx.definitions = nullptr; }

Node *globalEntry(const RequestContext &ctx, Ident name) {
  const DefinitionState &state = stateOf(ctx);
  // A name past the end of the table is simply undefined; reading never grows the table.
  return name < state.capacity ? state.global[name] : nullptr;
}

bool isMethodMark(const Node *entry) { return entry == &gMethodMark; }

Node *globalDefinition(const RequestContext &ctx, Ident name) {
  Node *entry = globalEntry(ctx, name);
  return isMethodMark(entry) ? nullptr : entry;
}

void setGlobalDefinition(RequestContext &ctx, Ident name, Node *record) {
  // kNoIdent is ignored, so nameless definitions left by error repair never share a slot.
  if (name == kNoIdent) return;
  growGlobal(ctx, name);
  stateOf(ctx).global[name] = record;
}

void setMethodMark(RequestContext &ctx, Ident name) {
  if (name == kNoIdent) return;
  growGlobal(ctx, name);
  // The reference is taken after growGlobal, because growing may move the table.
  Node *&slot = stateOf(ctx).global[name];
  // The mark goes into an empty slot only, so a method never hides a global definition of the same
  // name. A later setGlobalDefinition overwrites the mark.
  if (!slot) slot = &gMethodMark;
}

bool pushClass(RequestContext &ctx, ClassRecord *cls) {
  DefinitionState &state = stateOf(ctx);
  // A class refused here is not on the stack, and classBeingCompiled keeps naming the one around
  // it. A caller must therefore check that its class is on top before it calls popClass, as
  // endClass does.
  if (state.depth == kMaxClassNesting) return false;
  state.stack[state.depth++] = cls;
  return true;
}

void popClass(RequestContext &ctx) {
  DefinitionState &state = stateOf(ctx);
  if (state.depth > 0) --state.depth;
}

ClassRecord *classBeingCompiled(const RequestContext &ctx) {
  const DefinitionState &state = stateOf(ctx);
  return state.depth > 0 ? state.stack[state.depth - 1] : nullptr;
}

Definition *newDefinition(RequestContext &ctx, NodeKind kind, Position pos, Ident name) {
  Definition *d = poolNew<Definition>(ctx);
  *d = Definition{};
  d->header = Node{nullptr, kind, pos};
  d->name = name;
  d->code = -1;
  return d;
}

ClassRecord *newClass(RequestContext &ctx, Position pos, Ident name) {
  ClassRecord *c = poolNew<ClassRecord>(ctx);
  *c = ClassRecord{};
  c->header = Node{nullptr, TKclass, pos};
  c->name = name;
  // Right for a class at the top level; for a nested class the caller replaces it with the
  // qualified name.
  c->globalName = name;
  c->code = -1;
  return c;
}

SuperEntry *newSuperEntry(RequestContext &ctx, Position pos, Ident name, ClassRecord *superclass) {
  SuperEntry *s = poolNew<SuperEntry>(ctx);
  *s = SuperEntry{};
  s->header = Node{nullptr, TKsuper, pos};
  s->name = name;
  s->superclass = superclass;
  return s;
}

Node *findMethod(RequestContext &ctx, ClassRecord *cls, Ident name) {
  // A class's own name is never looked up as a method, which matches registerMethod refusing to
  // store one.
  if (!cls || name == kNoIdent || name == cls->name) return nullptr;
  // A fresh generation marks the classes this lookup has passed, so a class
  // that inherits from itself cannot send it round in circles.
  std::uint32_t &generation = stateOf(ctx).lookupGeneration;
  // After the largest 32-bit value the counter wraps to 0 and moves on to 1. With 0, classes not
  // yet visited would look as if they had been searched.
  if (++generation == 0) ++generation; // 0 is what fresh records hold
  return findIn(cls, name, generation);
}

Definition *calleeOf(Node *record) {
  if (!record) return nullptr;
  // Null for a class without a constructor, so callers must test the result even when the record
  // exists.
  if (record->kind == TKclass) return reinterpret_cast<ClassRecord *>(record)->constructor;
  if (record->kind == TKdef || record->kind == TKdefenv) return reinterpret_cast<Definition *>(record);
  return nullptr;
}

std::uint16_t tagFlagsOf(const Node *record) {
  // The const_cast only lets calleeOf be shared; nothing is written through the result.
  const Definition *callee = calleeOf(const_cast<Node *>(record));
  return callee ? callee->flags : 0;
}
