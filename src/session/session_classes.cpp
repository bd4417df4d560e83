// Class names in session files. A tuple's class is a compiled class header
// (kind CLASS_HEADER, its global name at offset 6), or the root class. Until
// the interpreter installs its own answers, the root class (or none) is
// "Object", other classes name themselves through their header, the page
// object has no class, and a stored name is looked up in the run-time
// definition table.
#include <cstdint>

#include "codegen/code_bytes.h"
#include "codegen/headers.h"
#include "core/context.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "core/value.h"
#include "frontend/definitions.h"
#include "session/session_classes.h"
#include "session/session_store.h"

namespace {

Ident headerGlobalName(RequestContext &ctx, const ClassHeader *cls) {
  if (!cls || (ctx.values && cls == ctx.values->rootClass)) return idObject;
  return readU16(reinterpret_cast<const std::uint8_t *>(cls) + kClassGlobalName);
}

ClassHeader *runtimeClass(RequestContext &ctx, Ident name) {
  if (!ctx.definitions || !ctx.definitions->runtimeDefinition) return nullptr;
  CompiledTag tag = ctx.definitions->runtimeDefinition(ctx, name);
  if (tag.kind != TKclass || !tag.handle) return nullptr;
  return static_cast<ClassHeader *>(const_cast<void *>(tag.handle));
}

ClassHeader *noPageClass(RequestContext &) { return nullptr; }

} // namespace

void installDefaultSessionClasses(SessionState &state) {
  state.classes = SessionClasses{headerGlobalName, runtimeClass, noPageClass};
}

// A class header with no constructor, members or superclasses, standing for
// a stored class name that names no class of this request.
ClassHeader *placeholderClass(RequestContext &ctx, Ident name) {
  SessionState &state = *ctx.session;
  for (PlaceholderClass *p = state.placeholders; p; p = p->next)
    if (p->name == name) return p->record;
  constexpr std::uint32_t size = classHeaderLength(0);
  auto *header = static_cast<std::uint8_t *>(poolAlloc(ctx, size));
  for (std::uint32_t i = 0; i < size; ++i) header[i] = 0;
  header[0] = static_cast<std::uint8_t>(Op::CLASS_HEADER);
  writeU16(header + kClassName, name);
  writeU16(header + kClassGlobalName, name);
  writeU32(header + kClassConstructor, kNoLink);
  writeU32(header + kClassMembers, kNoLink);
  writeU32(header + kClassLink, kNoLink);
  auto *entry = poolNew<PlaceholderClass>(ctx);
  *entry = PlaceholderClass{name, reinterpret_cast<ClassHeader *>(header), state.placeholders};
  state.placeholders = entry;
  return entry->record;
}

// Object: the root class; page: the class of the page object; any other
// name: the class of that name, or a placeholder for it.
ClassHeader *resolveStoredClass(RequestContext &ctx, Ident name) {
  const SessionClasses &classes = ctx.session->classes;
  if (name == idObject) return ctx.values ? ctx.values->rootClass : nullptr;
  if (name == idPage) {
    if (ClassHeader *cls = classes.pageClass(ctx)) return cls;
  }
  if (ClassHeader *cls = classes.classNamed(ctx, name)) return cls;
  return placeholderClass(ctx, name);
}
