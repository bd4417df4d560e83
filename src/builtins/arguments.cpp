#include "builtins/arguments.h"

#include <cstdio>
#include <cstring>

#include "core/configuration.h"
#include "core/context.h"
#include "core/escape.h"
#include "core/pool.h"
#include "core/runtime_error.h"

void checkArgType(RequestContext &ctx, ValueType required, int index) {
  const char *type = typeName(required);
  char text[sizeof kParameterType + 32];
  std::snprintf(text, sizeof text, kParameterType, index + 1, type ? type : "?");
  // The message moves to the pool because text lives only as long as this frame.
  runtimeError(ctx, poolStrdup(ctx, text));
}

void builtinError(RequestContext &ctx, const char *text) { runtimeError(ctx, text); }

// The name is the page's data, perhaps typed by a visitor: it is shown as
// text.
void builtinErrorWithName(RequestContext &ctx, const char *text, std::string_view name) {
  std::string message = std::string(text) + " " + htmlEscaped(name);
  runtimeError(ctx, poolStrdup(ctx, message.c_str()));
}

void releaseArgument(RequestContext &ctx, StackSlot &slot) {
  Value &v = slot.value;
  if ((v.type == ValueType::String || v.type == ValueType::Tuple) && isTemporary(v)) {
    releaseValue(ctx, v);
    // With Null in the slot, a second release of it does nothing.
    v = nullValue();
  }
}

void releaseArguments(RequestContext &ctx, int count, StackSlot *args, int from) {
  for (int i = from; i < count; ++i) releaseArgument(ctx, args[i]);
}

// Overwrites the old value without releasing it.
void setResult(StackSlot *args, const Value &v) {
  StackSlot &slot = args[0];
  slot.value = v;
  slot.place = nullptr;
  slot.placeIdent = kNoIdent;
  slot.placeField = nullptr;
  slot.container = nullValue();
}

Value newStringResult(RequestContext &ctx, const char *bytes, std::uint32_t length) {
  // Widened before the addition, so the largest 32-bit length cannot wrap to 0.
  char *copy = static_cast<char *>(poolAlloc(ctx, std::size_t{length} + 1));
  if (length) std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  return stringValue(copy, length, kTemporary);
}

std::string_view searchText(const Value &s) {
  if (!s.bytes) return {};
  return std::string_view(s.bytes, strnlen(s.bytes, s.length));
}

void refuseInSecureMode(RequestContext &ctx) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  // A missing configuration counts as secure mode.
  if (!config || config->on(Option::Secure)) builtinError(ctx, kNotInSecureMode);
}

bool linksAllowed(const RequestContext &ctx) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  return config && config->on(Option::Includeall);
}
