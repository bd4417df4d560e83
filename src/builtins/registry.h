// The built-in table of a request: every built-in function by the
// identifier number of its name, registered anew for every request right
// after the predefined identifiers, so that the numbers come out the same in
// every request.
//
// The compiler asks the table whether a called name is a built-in (through
// the lookup hook it installs) and which argument kinds to compile; the
// interpreter calls the handler of the number a CALL_BUILTIN instruction
// carries. That instruction holds the number in one byte: every built-in name
// must be among the first 256 identifiers of a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/builtin_record.h"
#include "core/idents.h"

struct RequestContext;

constexpr int kBuiltinSlots = 1001; // identifier numbers 0..1000
constexpr std::uint16_t kNoUpperBound = 65535;

constexpr char kRegisteredTwice[] = "Function registered twice:";
constexpr char kTooManyBuiltinFunctions[] = "Too many builtin Functions:";

struct BuiltinTable {
  Builtin *head;                 // every record, newest first
  Builtin *slots[kBuiltinSlots]; // by the identifier number of the name
};

// One line of a group: a name and how it is called. A group is a constant
// table ended by an entry whose name is "".
struct BuiltinEntry {
  const char *name;
  BuiltinHandler handler;
  std::uint16_t minArgs;
  std::uint16_t maxArgs; // kNoUpperBound: no limit
  const char *paramKinds;
};

// A fresh table with the groups registered in their order. A name's number
// depends on it, so the order is fixed (the server's is in ident_seed.cpp).
void registerBuiltins(RequestContext &ctx, std::span<const BuiltinEntry *const> groups);
// Registers one name. A name given twice ends the request with
// "Function registered twice:", a name whose identifier number is above 1000
// with "Too many builtin Functions:" (both followed by the name).
void registerBuiltin(RequestContext &ctx, const char *name, BuiltinHandler handler, std::uint16_t minArgs,
                     std::uint16_t maxArgs, const char *paramKinds);
// Registers the entries of a group in table order.
void registerGroup(RequestContext &ctx, const BuiltinEntry *group);
// The record registered under an identifier number; null for none.
const Builtin *findBuiltin(const RequestContext &ctx, Ident name);
// How many names the table holds.
std::size_t builtinCount(const RequestContext &ctx);

// Lets the front end see the table: its call checks then know the
// built-ins and their argument counts.
void installBuiltinLookup(RequestContext &ctx);

// Installs the interpreter's handler of CALL_BUILTIN (builtin_call.cpp).
void installBuiltinCall();
