// A value as text.
#include <cstdio>
#include <cstring>

#include "core/escape.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/value.h"

namespace {

// The empty string as text: one shared NUL, never written to.
const char kEmptyText[] = "";

// Room for "%f" of the largest double.
constexpr std::size_t kNumberText = 495;

const char *formatted(RequestContext &ctx, const char *format, auto number) {
  char text[kNumberText];
  int n = std::snprintf(text, sizeof text, format, number);
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) >= sizeof text) n = sizeof text - 1;
  return static_cast<const char *>(poolDup(ctx, text, n + 1, n + 1));
}

const char *badType(RequestContext &ctx, ValueType type) {
  char text[sizeof kValue2CharBadType + 16];
  std::snprintf(text, sizeof text, "%s%d", kValue2CharBadType, static_cast<int>(type));
  addTextMessage(ctx, poolStrdup(ctx, text), MessageClass::Error, kNoPosition);
  return "???";
}

} // namespace

const char *Value2Char(RequestContext &ctx, const Value &v) {
  switch (v.type) {
  case ValueType::Error:
  case ValueType::Null: return nullptr;
  case ValueType::Integer: return formatted(ctx, "%d", v.integer);
  case ValueType::Real: return formatted(ctx, "%f", v.real);
  case ValueType::Boolean: return v.integer ? "true" : "false";
  case ValueType::String:
    if (!v.bytes || v.length == 0) return kEmptyText;
    return dupString(ctx, v.bytes, v.length).bytes;
  case ValueType::Tuple: return "(tuple)";
  case ValueType::Closure: return "(closure)";
  }
  return badType(ctx, v.type);
}

void Value2CharUrl(RequestContext &ctx, const Value &v) { writeUrl(ctx, Value2Char(ctx, v), UrlMode::Query); }
