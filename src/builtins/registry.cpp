#include "builtins/registry.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "builtins/families.h"
#include "core/context.h"
#include "core/messages.h"
#include "core/pool.h"
#include "frontend/definitions.h"

static_assert(kNoUpperBound == kUnlimitedArguments, "the front end and the table mean the same by no bound");

namespace {

// The general group: the families in this order. A family's names are
// interned in its table's order, so a new family goes at the end, and the
// whole list must keep every name among the first 256 identifiers.
const BuiltinEntry *const kGeneralGroup[] = {
    kStringBuiltins,
    kConversionBuiltins,
    kTupleBuiltins,
    kFieldBuiltins,
    kClassBuiltins,
    kIncludeBuiltins,
    kTimeBuiltins,
    kCryptBuiltins,
    kFileBuiltins,
    kConfigBuiltins,
    kHttpBuiltins,
    kSystemBuiltins,
    kDatabaseBuiltins,
    kSessionObjectBuiltins,
};

// Tickets and digests (_ticket_encode, _ticket_decode, _ticket_valid,
// _ticket_close, MD5), the session functions with and without their
// leading underscore, and the component editor's functions. Each group gets
// its entries with the handlers that serve them.
const BuiltinEntry *const kTicketGroup = kTicketBuiltins;
const BuiltinEntry *const kSessionGroup = kSessionBuiltins;
const BuiltinEntry *const kEditingGroup = kEditingBuiltins;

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

void registerBuiltins(RequestContext &ctx) {
  auto *table = poolNew<BuiltinTable>(ctx);
  table->head = nullptr;
  std::fill(std::begin(table->slots), std::end(table->slots), nullptr);
  ctx.builtins = table;
  for (const BuiltinEntry *family : kGeneralGroup) registerGroup(ctx, family);
  registerGroup(ctx, kTicketGroup);
  registerGroup(ctx, kSessionGroup);
  registerGroup(ctx, kEditingGroup);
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
