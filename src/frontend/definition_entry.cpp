// Entering defs, environments and classes into the definition tables as the
// parser reduces them: global replacement, methods, superclasses and the
// completion of a class.
#include <string>

#include "core/context.h"
#include "core/errors.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "frontend/definitions.h"

namespace {

DefinitionState &stateOf(RequestContext &ctx) { return *ctx.definitions; }

void report(RequestContext &ctx, const char *text, Position pos, Ident name) {
  addTextMessageWithInfo(ctx, text, MessageClass::Error, pos, InfoClass::Ident, &name);
}

Ident nameOf(const Node *record) {
  if (record->kind == TKclass) return reinterpret_cast<const ClassRecord *>(record)->name;
  return reinterpret_cast<const Definition *>(record)->name;
}

// What a tag of the record is called as: TKdef, TKdefenv, or TKnone for a
// class without constructor.
NodeKind callKind(Node *record) {
  Definition *callee = calleeOf(record);
  return callee ? callee->header.kind : TKnone;
}

bool incompatible(NodeKind a, NodeKind b) {
  return (a == TKdef && b == TKdefenv) || (a == TKdefenv && b == TKdef);
}

// The check of an existing global definition against a new one of `kind`
// (TKnone: a class whose constructor is not known yet). True when the new
// one may replace it.
bool mayReplace(RequestContext &ctx, Node *old, NodeKind kind, Position pos, Ident name) {
  if (!old) return true;
  if (isClass(old) && (reinterpret_cast<ClassRecord *>(old)->flags & kFlagUsed)) {
    report(ctx, kUsedClassOverwritten, pos, name);
    return false;
  }
  if (incompatible(callKind(old), kind)) {
    report(ctx, kTagOverwritten, pos, name);
    return false;
  }
  return true;
}

void pushOpen(RequestContext &ctx, Node *record) {
  DefinitionState &state = stateOf(ctx);
  auto *open = poolNew<OpenDefinition>(ctx);
  *open = OpenDefinition{record, state.open};
  state.open = open;
  state.current = record;
}

void popOpen(RequestContext &ctx, Node *record) {
  DefinitionState &state = stateOf(ctx);
  // Only the record's own entry is taken off, so a mismatch cannot empty the chain.
  if (state.open && state.open->record == record) state.open = state.open->outer;
  state.current = state.open ? state.open->record : nullptr;
}

// outer.name as one identifier: the global name of a nested class.
Ident qualifiedName(RequestContext &ctx, const ClassRecord *outer, Ident name) {
  const char *outerText = identText(ctx, outer->name);
  const char *innerText = identText(ctx, name);
  std::string text = std::string(outerText ? outerText : "") + "." + (innerText ? innerText : "");
  return internIdent(ctx, text);
}

Node *ownMethod(ClassRecord *cls, Ident name) {
  for (Node *m = cls->methods; m; m = m->next)
    if (nameOf(m) == name) return m;
  return nullptr;
}

// A method of that name in the superclasses of `cls` (depth first, in list order).
Node *inheritedMethod(RequestContext &ctx, ClassRecord *cls, Ident name) {
  for (SuperEntry *s = cls->supers; s; s = reinterpret_cast<SuperEntry *>(s->header.next)) {
    if (s->header.kind != TKsuper || !s->superclass || s->superclass == cls) continue;
    if (Node *m = findMethod(ctx, s->superclass, name)) return m;
  }
  return nullptr;
}

// Puts a finished method or nested class into the method list of `cls`.
void registerMethod(RequestContext &ctx, ClassRecord *cls, Node *method) {
  Ident name = nameOf(method);
  if (name == kNoIdent) return;
  if (name == cls->name) {
    report(ctx, kMethodNamedLikeClass, method->pos, name);
    return;
  }
  if (ownMethod(cls, name)) {
    report(ctx, kMethodAlreadyDefined, method->pos, name);
    return;
  }
  if (Node *inherited = inheritedMethod(ctx, cls, name)) {
    if (incompatible(inherited->kind, method->kind)) {
      report(ctx, kMethodNotCompatible, method->pos, name);
      return;
    }
  }
  method->next = cls->methods; // turned into source order when the class ends
  cls->methods = method;
}

// Enters a new class under its global name: the old definition is checked
// but replaced in any case.
void enterClass(RequestContext &ctx, ClassRecord *cls, Node *old, bool check) {
  if (check) mayReplace(ctx, old, callKind(&cls->header), cls->header.pos, cls->name);
  cls->previous = old;
  setGlobalDefinition(ctx, cls->globalName, &cls->header);
}

void pushOnStack(RequestContext &ctx, ClassRecord *cls) {
  if (!pushClass(ctx, cls)) report(ctx, kTooManyNestedClasses, cls->header.pos, cls->name);
}

Node *reverse(Node *list) {
  Node *reversed = nullptr;
  while (list) {
    Node *next = list->next;
    list->next = reversed;
    reversed = list;
    list = next;
  }
  return reversed;
}

Definition *inheritedConstructor(ClassRecord *cls) {
  for (SuperEntry *s = cls->supers; s; s = reinterpret_cast<SuperEntry *>(s->header.next))
    if (s->header.kind == TKsuper && s->superclass && s->superclass != cls && s->superclass->constructor)
      return s->superclass->constructor;
  return nullptr;
}

Definition *inheritedInit(ClassRecord *cls) {
  for (SuperEntry *s = cls->supers; s; s = reinterpret_cast<SuperEntry *>(s->header.next))
    if (s->header.kind == TKsuper && s->superclass && s->superclass != cls && s->superclass->init)
      return s->superclass->init;
  return nullptr;
}

// The first ** parameter of the constructor; its index counts from 1 and
// skips ... and @ parameters. A second one is reported at the first.
void locateIdParameter(RequestContext &ctx, ClassRecord *cls, bool own) {
  cls->idParam = nullptr;
  cls->idParamIndex = 0;
  if (!cls->constructor) return;
  int index = 0;
  for (Node *p = cls->constructor->params; p; p = p->next) {
    if (p->kind == TKellipsis || p->kind == TKtupleparam) continue;
    ++index;
    if (p->kind != TKidparam) continue;
    if (!cls->idParam) {
      cls->idParam = p;
      cls->idParamIndex = index;
    } else if (own) {
      report(ctx, kDuplicateIdParameter, cls->idParam->pos, reinterpret_cast<ArgNode *>(p)->name);
    }
  }
}

} // namespace

void beginDefinitionScope(RequestContext &ctx) {
  DefinitionState &state = stateOf(ctx);
  state.depth = 0;
  state.open = nullptr;
  state.current = nullptr;
}

Definition *beginDef(RequestContext &ctx, NodeKind kind, Position pos, Ident name) {
  Definition *def = newDefinition(ctx, kind, pos, name);
  if (ClassRecord *cls = classBeingCompiled(ctx)) {
    setMethodMark(ctx, name);
    // (A class made from a def head keeps that def as its constructor.)
    if (name != kNoIdent && name == cls->name && !cls->constructor) cls->constructor = def;
    if (name == idUnderscoreInit) cls->init = def;
  } else if (name != kNoIdent) {
    Node *old = globalDefinition(ctx, name);
    if (mayReplace(ctx, old, kind, pos, name)) {
      def->previous = old;
      setGlobalDefinition(ctx, name, &def->header);
    }
  }
  pushOpen(ctx, &def->header);
  return def;
}

void endDef(RequestContext &ctx, Definition *def, Node *body, ClassRecord *owner) {
  def->body = body;
  popOpen(ctx, &def->header);
  if (owner) registerMethod(ctx, owner, &def->header);
}

SuperEntry *makeSuperEntry(RequestContext &ctx, Position pos, Ident name) {
  DefinitionState &state = stateOf(ctx);
  // A name the error repair inserted has been reported already.
  if (name == kNoIdent) return newSuperEntry(ctx, pos, name, state.object);
  Node *record = globalDefinition(ctx, name);
  if (isClass(record)) return newSuperEntry(ctx, pos, name, reinterpret_cast<ClassRecord *>(record));
  if (!record && state.runtimeDefinition) {
    CompiledTag compiled = state.runtimeDefinition(ctx, name);
    if (compiled.handle && compiled.kind == TKclass) {
      SuperEntry *entry = newSuperEntry(ctx, pos, name, nullptr);
      entry->header.kind = TKcompiledsuper;
      entry->compiled = compiled.handle;
      return entry;
    }
    if (compiled.handle) record = &state.object->header; // defined, but not as a class
  }
  report(ctx, record ? kNotAClass : kSuperclassNotDefined, pos, name);
  return newSuperEntry(ctx, pos, name, state.object);
}

ClassRecord *beginClass(RequestContext &ctx, Position pos, Ident name, Node *supers) {
  ClassRecord *outer = classBeingCompiled(ctx);
  ClassRecord *cls = newClass(ctx, pos, name);
  cls->supers = reinterpret_cast<SuperEntry *>(supers);
  if (outer) {
    cls->globalName = qualifiedName(ctx, outer, name);
    setMethodMark(ctx, name);
  }
  if (name != kNoIdent) enterClass(ctx, cls, globalDefinition(ctx, cls->globalName), true);
  pushOnStack(ctx, cls);
  pushOpen(ctx, &cls->header);
  return cls;
}

ClassRecord *classFromDefinition(RequestContext &ctx, Definition *def, Node *supers) {
  ClassRecord *outer = classBeingCompiled(ctx);
  Ident name = def->name;
  ClassRecord *cls = newClass(ctx, def->header.pos, name);
  cls->supers = reinterpret_cast<SuperEntry *>(supers);
  cls->constructor = def;
  if (outer) {
    // beginDef took the definition for a method of the outer class.
    if (outer->constructor == def) outer->constructor = nullptr;
    if (outer->init == def) outer->init = nullptr;
    cls->globalName = qualifiedName(ctx, outer, name);
    if (name != kNoIdent) enterClass(ctx, cls, globalDefinition(ctx, cls->globalName), true);
  } else if (name != kNoIdent) {
    // beginDef has checked the name already; the class replaces what stood
    // there before the definition.
    Node *current = globalDefinition(ctx, name);
    Node *old = current == &def->header ? def->previous : current;
    def->previous = nullptr;
    enterClass(ctx, cls, old, false);
  }
  pushOnStack(ctx, cls);
  return cls;
}

bool endClass(RequestContext &ctx, ClassRecord *cls) {
  bool own = cls->constructor != nullptr;
  if (!cls->constructor) cls->constructor = inheritedConstructor(cls);
  cls->methods = reverse(cls->methods);
  if (!cls->init) cls->init = inheritedInit(cls);
  locateIdParameter(ctx, cls, own);
  if (classBeingCompiled(ctx) == cls) popClass(ctx);
  popOpen(ctx, &cls->header);
  ClassRecord *outer = classBeingCompiled(ctx);
  if (!outer) return true;
  registerMethod(ctx, outer, &cls->header);
  return false;
}

bool setDefinitionFlag(RequestContext &ctx, std::uint16_t flag) {
  Node *current = stateOf(ctx).current;
  if (!current) return false;
  if (Definition *callee = calleeOf(current)) callee->flags |= flag;
  else reinterpret_cast<ClassRecord *>(current)->flags |= flag; // a class without constructor (yet)
  return true;
}

bool editorMode(const RequestContext &ctx) {
  return ctx.errors->componentLevel > 0 || ctx.definitions->editorSwitch;
}
