// String built-ins that cut, convert and measure: asc, chr, len, left,
// right, substring, the trims, tolower and toupper, decodeurl, and the
// conversions between byte offsets and display columns.
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdint>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "builtins/locale.h"
#include "builtins/string_search.h"
#include "core/form_fields.h"

namespace {

constexpr char kAscNotOneCharacter[] = "Argument of asc must be one character";
constexpr char kChrOutOfRange[] = "Argument of chr must be in the range -128..255";
constexpr char kLenTypeError[] = "Type error in len function";

constexpr int kTabWidth = 8;

// The bytes [from, from + n) of s as the call's result; s is released when
// it was temporary.
void cutResult(RequestContext &ctx, int count, StackSlot *args, std::uint32_t from, std::uint32_t n) {
  Value result = newStringResult(ctx, bytesOf(args[0].value).substr(from, n));
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

std::uint32_t clampCount(std::int64_t n, std::uint32_t length) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, length));
}

// asc(s): the unsigned value of the one byte of s.
void builtinAsc(RequestContext &ctx, int count, StackSlot *args) {
  const Value &s = argument(ctx, args, 0, ValueType::String);
  if (s.length != 1 || !s.bytes) builtinError(ctx, kAscNotOneCharacter);
  Value result = integerValue(static_cast<unsigned char>(s.bytes[0]));
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

// chr(i): one byte, i modulo 256.
void builtinChr(RequestContext &ctx, int count, StackSlot *args) {
  std::int32_t i = argument(ctx, args, 0, ValueType::Integer).integer;
  if (i < -128 || i > 255) builtinError(ctx, kChrOutOfRange);
  char byte = static_cast<char>(static_cast<unsigned char>(i & 0xff));
  setResult(args, newStringResult(ctx, &byte, 1));
}

// len(x): bytes of a String, fields of a Tuple.
void builtinLen(RequestContext &ctx, int count, StackSlot *args) {
  const Value &x = args[0].value;
  std::int32_t length = 0;
  if (x.type == ValueType::String) length = static_cast<std::int32_t>(x.length);
  else if (x.type == ValueType::Tuple) length = x.tuple ? x.tuple->count : 0;
  else builtinError(ctx, kLenTypeError);
  releaseArguments(ctx, count, args, 0);
  setResult(args, integerValue(length));
}

// The count of left(s, n) or right(s, n); n is a byte count or a text
// that ends (left) or begins (right) the part of s that is kept.
std::uint32_t sideCount(RequestContext &ctx, StackSlot *args, bool fromRight) {
  const Value &s = argument(ctx, args, 0, ValueType::String);
  const Value &n = args[1].value;
  if (n.type == ValueType::Integer) return clampCount(n.integer, s.length);
  if (n.type != ValueType::String) checkArgType(ctx, ValueType::Integer, 1);
  std::string_view text = searchText(s), mark = searchText(n);
  if (!fromRight) {
    std::size_t at = text.find(mark);
    return at == std::string_view::npos ? s.length : static_cast<std::uint32_t>(at);
  }
  std::size_t at = text.rfind(mark);
  if (at == std::string_view::npos) return s.length;
  return s.length - static_cast<std::uint32_t>(at + mark.size());
}

void builtinLeft(RequestContext &ctx, int count, StackSlot *args) {
  cutResult(ctx, count, args, 0, sideCount(ctx, args, false));
}

void builtinRight(RequestContext &ctx, int count, StackSlot *args) {
  std::uint32_t n = sideCount(ctx, args, true);
  cutResult(ctx, count, args, args[0].value.length - n, n);
}

// substring(s, from [, to]): bytes from..to-1, both clamped into s.
void builtinSubstring(RequestContext &ctx, int count, StackSlot *args) {
  const Value &s = argument(ctx, args, 0, ValueType::String);
  std::int32_t from = argument(ctx, args, 1, ValueType::Integer).integer;
  std::uint32_t to = clampCount(integerArgument(ctx, count, args, 2, static_cast<std::int32_t>(s.length)), s.length);
  std::uint32_t start = std::min(clampCount(from, s.length), to);
  cutResult(ctx, count, args, start, to - start);
}

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

enum class TrimSide : std::uint8_t { Both, Left, Right };

void trimSide(RequestContext &ctx, int count, StackSlot *args, TrimSide side) {
  std::string_view text = bytesOf(argument(ctx, args, 0, ValueType::String));
  std::size_t first = 0, last = text.size();
  if (side != TrimSide::Right)
    while (first < last && isBlankOrTab(text[first])) ++first;
  if (side != TrimSide::Left)
    while (last > first && isBlankOrTab(text[last - 1])) --last;
  cutResult(ctx, count, args, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last - first));
}

void builtinTrim(RequestContext &ctx, int count, StackSlot *args) { trimSide(ctx, count, args, TrimSide::Both); }
void builtinTrimLeft(RequestContext &ctx, int count, StackSlot *args) { trimSide(ctx, count, args, TrimSide::Left); }
void builtinTrimRight(RequestContext &ctx, int count, StackSlot *args) { trimSide(ctx, count, args, TrimSide::Right); }

// Case conversion in place on an own copy of s, letters by the character
// classes of the locale that gl.lang names.
void convertCase(RequestContext &ctx, StackSlot *args, int (*convert)(int)) {
  Value s = argument(ctx, args, 0, ValueType::String);
  if (!isTemporary(s)) s = copyValue(ctx, s);
  s.flags = kTemporary;
  {
    LangLocale locale(ctx, LC_CTYPE);
    for (std::uint32_t i = 0; s.bytes && i < s.length; ++i)
      s.bytes[i] = static_cast<char>(convert(static_cast<unsigned char>(s.bytes[i])));
  }
  setResult(args, s);
}

void builtinToLower(RequestContext &ctx, int count, StackSlot *args) { convertCase(ctx, args, ::tolower); }
void builtinToUpper(RequestContext &ctx, int count, StackSlot *args) { convertCase(ctx, args, ::toupper); }

// decodeurl(s): the tuple the form decoder makes of s read as a query string.
void builtinDecodeUrl(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view input = bytesOf(argument(ctx, args, 0, ValueType::String));
  Value result;
  FormFields fields(ctx, newTupleValue(ctx, result, kFormCapacity));
  decodeUrlEncoded(fields, input);
  result.flags = kTemporary;
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

std::int32_t nextTabStop(std::int32_t column) { return (column + kTabWidth) / kTabWidth * kTabWidth; }

// offstotabcol(s, offs): the display column of byte offs; Null outside s.
void builtinOffsToTabCol(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view text = bytesOf(argument(ctx, args, 0, ValueType::String));
  std::int32_t offs = argument(ctx, args, 1, ValueType::Integer).integer;
  Value result = nullValue();
  if (offs >= 0 && static_cast<std::uint32_t>(offs) <= text.size()) {
    std::int32_t column = 0;
    for (std::int32_t i = 0; i < offs; ++i) {
      char c = text[i];
      if (c == '\t') column = nextTabStop(column);
      else if (c == '\n' || c == '\r') column = 0;
      else ++column;
    }
    result = integerValue(column);
  }
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

// tabcoltooffs(s, col): the byte offset of display column col in the first
// line; inside a tab, the tab's offset; Null when the line is shorter.
void builtinTabColToOffs(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view text = bytesOf(argument(ctx, args, 0, ValueType::String));
  std::int32_t col = argument(ctx, args, 1, ValueType::Integer).integer;
  Value result = nullValue();
  std::int32_t column = 0;
  for (std::size_t offs = 0; col >= 0; ++offs) {
    if (column == col) {
      result = integerValue(static_cast<std::int32_t>(offs));
      break;
    }
    if (offs >= text.size() || text[offs] == '\0' || text[offs] == '\n') break;
    std::int32_t next = text[offs] == '\t' ? nextTabStop(column) : column + 1;
    if (next > col) { // passed inside a tab
      result = integerValue(static_cast<std::int32_t>(offs));
      break;
    }
    column = next;
  }
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

} // namespace

extern const BuiltinEntry kStringBuiltins[] = {
    {"asc", builtinAsc, 1, 1, ""},
    {"chr", builtinChr, 1, 1, ""},
    {"len", builtinLen, 1, 1, ""},
    {"left", builtinLeft, 2, 2, ""},
    {"right", builtinRight, 2, 2, ""},
    {"substring", builtinSubstring, 2, 3, ""},
    {"index", builtinIndex, 2, 3, ""},
    {"indexcase", builtinIndexCase, 2, 3, ""},
    {"contains", builtinContains, 2, 2, ""},
    {"containscase", builtinContainsCase, 2, 2, ""},
    {"subst", builtinSubst, 3, 3, ""},
    {"substall", builtinSubstAll, 3, 3, ""},
    {"splitstring", builtinSplitString, 1, 2, ""},
    {"trim", builtinTrim, 1, 1, ""},
    {"trimleft", builtinTrimLeft, 1, 1, ""},
    {"trimright", builtinTrimRight, 1, 1, ""},
    {"tolower", builtinToLower, 1, 1, ""},
    {"toupper", builtinToUpper, 1, 1, ""},
    {"decodeurl", builtinDecodeUrl, 1, 1, ""},
    {"offstotabcol", builtinOffsToTabCol, 2, 2, ""},
    {"tabcoltooffs", builtinTabColToOffs, 2, 2, ""},
    {"", nullptr, 0, 0, nullptr},
};
