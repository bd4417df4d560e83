// The class of a tuple: class, setclass and _classloaded.
//
// A tuple's class is a compiled class header, or the root class Object (also
// when the record is null). Names and classes meet through the request's
// class-name hooks (the ones session files use), so the built-ins and the
// session store agree on what a class is called and which classes exist.
#include <string_view>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "core/context.h"
#include "core/idents.h"
#include "core/predefined_idents.h"
#include "session/session_builtins.h"
#include "session/session_store.h"

namespace {

constexpr char kNotAClassName[] = "String must denote a class name:";

bool isRootClass(const RequestContext &ctx, const ClassHeader *cls) {
  return !cls || (ctx.values && cls == ctx.values->rootClass);
}

Ident classGlobalName(RequestContext &ctx, const ClassHeader *cls) {
  if (isRootClass(ctx, cls) || !ctx.session) return idObject;
  return ctx.session->classes.globalName(ctx, cls);
}

// The class a name stands for; false when there is none.
bool classNamed(RequestContext &ctx, std::string_view name, ClassHeader *&cls) {
  Ident ident = name.empty() ? kNoIdent : findIdent(ctx, name.data(), name.size());
  if (ident == kNoIdent) return false;
  if (ident == idObject) {
    cls = ctx.values ? ctx.values->rootClass : nullptr;
    return true;
  }
  cls = ctx.session ? ctx.session->classes.classNamed(ctx, ident) : nullptr;
  return cls != nullptr;
}

// class(t): the name of t's class.
void builtinClass(RequestContext &ctx, int count, StackSlot *args) {
  const Tuple *t = argument(ctx, args, 0, ValueType::Tuple).tuple;
  Ident name = classGlobalName(ctx, t->classRef);
  const char *text = identText(ctx, name);
  Value result = newStringResult(ctx, text ? std::string_view(text, identLength(ctx, name)) : std::string_view());
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

// setclass(t, name): t, now of the class `name` (a nested class by its
// dotted name).
void builtinSetClass(RequestContext &ctx, int count, StackSlot *args) {
  Tuple *t = argument(ctx, args, 0, ValueType::Tuple).tuple;
  std::string_view name = bytesOf(argument(ctx, args, 1, ValueType::String));
  ClassHeader *cls = nullptr;
  if (!classNamed(ctx, name, cls)) builtinErrorWithName(ctx, kNotAClassName, name);
  t->classRef = cls;
  releaseArguments(ctx, count, args, 1);
  setResult(args, args[0].value);
}

// _classloaded(t): t's class is one the running program defines (objects
// read back from a session may carry a class this request does not have).
void builtinClassLoaded(RequestContext &ctx, int count, StackSlot *args) {
  const Tuple *t = argument(ctx, args, 0, ValueType::Tuple).tuple;
  bool loaded = isRootClass(ctx, t->classRef);
  if (!loaded && ctx.session)
    loaded = ctx.session->classes.classNamed(ctx, classGlobalName(ctx, t->classRef)) == t->classRef;
  releaseArguments(ctx, count, args, 0);
  setResult(args, booleanValue(loaded));
}

} // namespace

extern const BuiltinEntry kClassBuiltins[] = {
    {"class", builtinClass, 1, 1, ""},
    {"setclass", builtinSetClass, 2, 2, ""},
    {"_classloaded", builtinClassLoaded, 1, 1, ""},
    {"", nullptr, 0, 0, nullptr},
};
