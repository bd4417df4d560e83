#include "interp/print_value.h"

#include <charconv>
#include <cstdio>

#include "core/context.h"
#include "core/environment.h"
#include "core/escape.h"
#include "interp/tuple_table.h"

namespace {

// Room for "%f" of the largest double.
constexpr std::size_t kNumberText = 495;

// "%i" of an Integer, "%f" of a Real: to_chars writes the same digits as
// printf in the C locale, without printf's cost (a table of a thousand rows
// of Reals spent a fifth of its time in printf).
void writeDefaultNumber(RequestContext &ctx, const Value &v) {
  char text[kNumberText];
  // Precision 6 is what "%f" uses by default: 2.5 becomes 2.500000. to_chars adds no NUL, so the
  // length comes from r.ptr.
  std::to_chars_result r = v.type == ValueType::Real
                               ? std::to_chars(text, text + sizeof text, v.real, std::chars_format::fixed, 6)
                               : std::to_chars(text, text + sizeof text, v.integer);
  if (r.ec == std::errc()) sinkWrite(ctx, std::string_view(text, static_cast<std::size_t>(r.ptr - text)));
}

} // namespace

bool collecting(const RequestContext &ctx) { return ctx.env->sink.target != nullptr; }
bool toFile(const RequestContext &ctx) { return ctx.env->sink.file != nullptr; }

DisplayMode printMode(const RequestContext &ctx) {
  return collecting(ctx) || toFile(ctx) ? DisplayMode::Raw : DisplayMode::Html;
}

// The format must suit the type: a Real is passed as a double, any other value as its integer
// member.
void writeNumber(RequestContext &ctx, const char *format, const Value &v) {
  char text[kNumberText];
  int length = v.type == ValueType::Real ? std::snprintf(text, sizeof text, format, v.real)
                                         : std::snprintf(text, sizeof text, format, v.integer);
  if (length < 0) return;
  // snprintf returns the length the full text would have had. A width of 600 gives 600, which is
  // cut to the 494 characters that fit before the NUL.
  if (static_cast<std::size_t>(length) >= sizeof text) length = sizeof text - 1;
  sinkWrite(ctx, std::string_view(text, static_cast<std::size_t>(length)));
}

void printDefault(RequestContext &ctx, const Value &v, DisplayMode mode) {
  switch (v.type) {
  case ValueType::Integer:
  case ValueType::Real: writeDefaultNumber(ctx, v); break;
  case ValueType::Boolean: sinkPutString(ctx, v.integer ? "true" : "false"); break;
  case ValueType::String:
    if (v.bytes && v.length > 0)
      writeHtml(ctx, v.bytes, mode == DisplayMode::Html ? Escaping::On : Escaping::Off, v.length);
    break;
  case ValueType::Tuple:
    if (v.tuple) printTupleTable(ctx, v.tuple, kNoIdent);
    break;
  // The brackets are markup and bypass the escaping in both modes. They appear even when the
  // closure has no environment tuple.
  case ValueType::Closure:
    sinkPutString(ctx, "<font color=\"red\">Closure[</font>");
    if (v.tuple) printTupleTable(ctx, v.tuple, kNoIdent);
    sinkPutString(ctx, "<font color=\"red\">]</font>");
    break;
  default: break;
  }
}


