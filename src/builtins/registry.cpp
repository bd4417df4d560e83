#include "builtins/registry.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "core/context.h"
#include "core/messages.h"
#include "core/pool.h"
#include "frontend/definitions.h"

static_assert(kNoUpperBound == kUnlimitedArguments, "the front end and the table mean the same by no bound");

namespace {

// The text, a blank and the name; the request ends.
[[noreturn]] void registrationError(RequestContext &ctx, const char *text, const char *name) {
  std::string message = std::string(text) + " " + name;
  addTextMessage(ctx, poolStrdup(ctx, message.c_str()), MessageClass::Fatal, kNoPosition);
  __builtin_unreachable(); // the fatal class does not return
}

BuiltinSignature builtinSignature(RequestContext &ctx, Ident name) {
  const Builtin *builtin = findBuiltin(ctx, name);
  if (!builtin) return {};
  return {builtin, builtin->minArgs, builtin->maxArgs};
}

} // namespace

void registerBuiltins(RequestContext &ctx, std::span<const BuiltinEntry *const> groups) {
  auto *table = poolNew<BuiltinTable>(ctx);
  table->head = nullptr;
  std::fill(std::begin(table->slots), std::end(table->slots), nullptr);
  ctx.builtins = table;
  for (const BuiltinEntry *group : groups) registerGroup(ctx, group);
}

void registerBuiltin(RequestContext &ctx, const char *name, BuiltinHandler handler, std::uint16_t minArgs,
                     std::uint16_t maxArgs, const char *paramKinds) {
  BuiltinTable &table = *ctx.builtins;
  auto *record = poolNew<Builtin>(ctx);
  record->name = internIdent(ctx, name, std::strlen(name));
  record->handler = handler;
  record->minArgs = minArgs;
  record->maxArgs = maxArgs;
  record->paramKinds = paramKinds ? paramKinds : "";
  record->next = table.head;
  if (record->name < kBuiltinSlots && table.slots[record->name]) registrationError(ctx, kRegisteredTwice, name);
  table.head = record;
  if (record->name >= kBuiltinSlots) registrationError(ctx, kTooManyBuiltinFunctions, name);
  table.slots[record->name] = record;
}

void registerGroup(RequestContext &ctx, const BuiltinEntry *group) {
  for (const BuiltinEntry *e = group; e->name[0] != '\0'; ++e)
    registerBuiltin(ctx, e->name, e->handler, e->minArgs, e->maxArgs, e->paramKinds);
}

const Builtin *findBuiltin(const RequestContext &ctx, Ident name) {
  if (!ctx.builtins || name >= kBuiltinSlots) return nullptr;
  return ctx.builtins->slots[name];
}

std::size_t builtinCount(const RequestContext &ctx) {
  std::size_t count = 0;
  for (const Builtin *b = ctx.builtins ? ctx.builtins->head : nullptr; b; b = b->next) ++count;
  return count;
}

void installBuiltinLookup(RequestContext &ctx) { ctx.definitions->builtin = builtinSignature; }
