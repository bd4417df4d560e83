#include "interp/print_value.h"

#include <cstdio>

#include "interp/escape.h"
#include "interp/runtime_error.h"
#include "server/context.h"

namespace {

// Room for "%f" of the largest double.
constexpr std::size_t kNumberText = 495;

template <class Number> void printNumber(RequestContext &ctx, const char *format, Number n) {
  char text[kNumberText];
  int length = std::snprintf(text, sizeof text, format, n);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) >= sizeof text) length = sizeof text - 1;
  sinkWrite(ctx, std::string_view(text, static_cast<std::size_t>(length)));
}

} // namespace

DisplayMode printMode(const RequestContext &ctx) {
  const OutputSink &sink = ctx.env->sink;
  return sink.target || sink.file ? DisplayMode::Raw : DisplayMode::Html;
}

void printDefault(RequestContext &ctx, const Value &v, DisplayMode mode) {
  switch (v.type) {
  case ValueType::Integer: printNumber(ctx, "%i", v.integer); break;
  case ValueType::Real: printNumber(ctx, "%f", v.real); break;
  case ValueType::Boolean: sinkPutString(ctx, v.integer ? "true" : "false"); break;
  case ValueType::String:
    if (v.bytes && v.length > 0)
      writeHtml(ctx, v.bytes, mode == DisplayMode::Html ? Escaping::On : Escaping::Off, v.length);
    break;
  // Tuples and closures are shown as tables by the debug views' printer.
  default: break;
  }
}

void printWithFormat(RequestContext &ctx, std::uint8_t code, const Value &v) {
  switch (static_cast<FormatCode>(code)) {
  case FormatCode::Html: printDefault(ctx, v, DisplayMode::Raw); break;
  case FormatCode::Default: printDefault(ctx, v, DisplayMode::Html); break;
  case FormatCode::Furl: Value2CharUrl(ctx, v); break;
  default: runtimeError(ctx, kInvalidFormat);
  }
}
