// What every built-in handler works with: its argument slots, the shared
// type check and error operation, its result, and the release of temporary
// arguments.
//
// A handler gets the slots of its call as an array, first argument first,
// and writes its result into the first slot (setResult). Arguments whose
// type matters are checked before use; a String or Tuple argument marked
// temporary that the handler has used and does not hand back or store is
// released (releaseArgument). New strings and tuples are results marked
// temporary; a handler without a meaningful result gives Null.
#pragma once

#include <cstdint>
#include <string_view>

#include "codegen/eval_stack.h"
#include "core/value.h"

struct RequestContext;

constexpr char kParameterType[] = "Parameter %i must be of type %s.";
constexpr char kNotInSecureMode[] = "function not allowed in secure mode";

// Ends the page run with "Parameter <index + 1> must be of type <type>."
// at the position of the built-in call: arguments count from 0 here and
// from 1 in the message.
[[noreturn]] void checkArgType(RequestContext &ctx, ValueType required, int index);
// Ends the page run with `text` at the position of the built-in call.
[[noreturn]] void builtinError(RequestContext &ctx, const char *text);
// The same with a name after the text and a blank ("String must denote a
// class name: x").
[[noreturn]] void builtinErrorWithName(RequestContext &ctx, const char *text, std::string_view name);

// The value of argument `index`, which must have type `type`.
inline const Value &argument(RequestContext &ctx, StackSlot *args, int index, ValueType type) {
  if (args[index].value.type != type) checkArgType(ctx, type, index);
  return args[index].value;
}
// The same, but Null passes too (the caller tests for it).
inline const Value &argumentOrNull(RequestContext &ctx, StackSlot *args, int index, ValueType type) {
  ValueType t = args[index].value.type;
  if (t != type && t != ValueType::Null) checkArgType(ctx, type, index);
  return args[index].value;
}
// An optional Integer argument, `otherwise` when the call has no such argument.
inline std::int32_t integerArgument(RequestContext &ctx, int count, StackSlot *args, int index,
                                    std::int32_t otherwise) {
  return index < count ? argument(ctx, args, index, ValueType::Integer).integer : otherwise;
}

// Releases a temporary String or Tuple the handler is done with; the slot
// holds Null afterwards. Other values are left alone.
void releaseArgument(RequestContext &ctx, StackSlot &slot);
// releaseArgument for the slots from..count-1.
void releaseArguments(RequestContext &ctx, int count, StackSlot *args, int from);

// Writes the result into the first slot as a pure value.
void setResult(StackSlot *args, const Value &v);
// A new String result: a pool copy of the bytes, marked temporary.
Value newStringResult(RequestContext &ctx, const char *bytes, std::uint32_t length);
inline Value newStringResult(RequestContext &ctx, std::string_view text) {
  return newStringResult(ctx, text.data(), static_cast<std::uint32_t>(text.size()));
}

// The bytes of a String value ("" for the null string).
inline std::string_view bytesOf(const Value &s) {
  return s.bytes ? std::string_view(s.bytes, s.length) : std::string_view();
}
// The text searches see: the bytes up to the first NUL. Bounded by the
// length, so a string without its NUL is never read past its end.
std::string_view searchText(const Value &s);

// Handlers that reach the file system, other processes or the lists of
// database drivers call this first: with the option `secure` on (or no
// configuration) the page run ends with "function not allowed in secure mode".
void refuseInSecureMode(RequestContext &ctx);
// Whether paths may lead through symbolic links: the option `linksallowed`.
bool linksAllowed(const RequestContext &ctx);
