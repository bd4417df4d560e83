// Text as Unicode characters rather than bytes: u_length, u_substring,
// u_upper, u_lower, u_normalize and u_valid. Every one but u_valid refuses a
// text that is not UTF-8, naming the first byte that is not.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <utf8proc.h>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "builtins/special_casing.h"
#include "builtins/utf8.h"
#include "core/pool.h"

namespace {

constexpr char kUnknownForm[] = "u_normalize: the form must be \"NFC\", \"NFD\", \"NFKC\" or \"NFKD\"";

// The text of argument `index` as UTF-8; any other bytes end the page with
// "<function>: the text is not UTF-8 at byte <offset>".
std::string_view utf8Argument(RequestContext &ctx, StackSlot *args, int index, const char *function) {
  std::string_view text = bytesOf(argument(ctx, args, index, ValueType::String));
  std::size_t bad = invalidUtf8Offset(text);
  if (bad != kValidUtf8) {
    std::string message = std::string(function) + ": the text is not UTF-8 at byte " + std::to_string(bad);
    builtinError(ctx, poolStrdup(ctx, message.c_str()));
  }
  return text;
}

bool startsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::int32_t characterCount(std::string_view text) {
  return static_cast<std::int32_t>(std::count_if(text.begin(), text.end(), startsCharacter));
}

// The byte offset of character `n` (the length for n at or past the end).
std::size_t offsetOfCharacter(std::string_view text, std::int32_t n) {
  for (std::size_t at = 0; at < text.size(); ++at)
    if (startsCharacter(text[at]) && n-- == 0) return at;
  return text.size();
}

void finish(RequestContext &ctx, int count, StackSlot *args, const Value &result) {
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

void builtinULength(RequestContext &ctx, int count, StackSlot *args) {
  finish(ctx, count, args, integerValue(characterCount(utf8Argument(ctx, args, 0, "u_length"))));
}

// u_substring(text, start [, length]) in characters: a negative start counts
// from the end, a negative length leaves that many characters off the end,
// no length (or Null) runs to the end.
void builtinUSubstring(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view text = utf8Argument(ctx, args, 0, "u_substring");
  std::int64_t start = argument(ctx, args, 1, ValueType::Integer).integer;
  bool toEnd = count < 3 || args[2].value.type == ValueType::Null;
  std::int64_t length = toEnd ? 0 : argument(ctx, args, 2, ValueType::Integer).integer;
  std::int64_t characters = characterCount(text);
  if (start < 0) start = std::max<std::int64_t>(0, characters + start);
  start = std::min(start, characters);
  std::int64_t end = toEnd ? characters : length < 0 ? characters + length : start + length;
  end = std::clamp(end, start, characters);
  std::size_t from = offsetOfCharacter(text, static_cast<std::int32_t>(start));
  std::size_t to = offsetOfCharacter(text, static_cast<std::int32_t>(end));
  finish(ctx, count, args, newStringResult(ctx, text.substr(from, to - from)));
}

void appendCharacter(std::string &out, char32_t c) {
  utf8proc_uint8_t bytes[4];
  out.append(reinterpret_cast<char *>(bytes), utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes));
}

// Full case mapping: one character may become several ("ß" upper is "SS").
void appendUpper(std::string &out, char32_t c) {
  const SpecialUpper *special = std::lower_bound(std::begin(kSpecialUpper), std::end(kSpecialUpper), c,
                                                 [](const SpecialUpper &s, char32_t x) { return s.from < x; });
  if (special == std::end(kSpecialUpper) || special->from != c)
    return appendCharacter(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  for (char32_t to : special->to)
    if (to) appendCharacter(out, to);
}

void appendLower(std::string &out, char32_t c) {
  if (c != kDottedCapitalI)
    return appendCharacter(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  for (char32_t to : kDottedCapitalILower) appendCharacter(out, to);
}

// The text (already checked to be UTF-8) with each character mapped.
std::string mapCharacters(std::string_view text, void (*map)(std::string &, char32_t)) {
  std::string out;
  out.reserve(text.size());
  auto *at = reinterpret_cast<const utf8proc_uint8_t *>(text.data());
  for (auto left = static_cast<utf8proc_ssize_t>(text.size()); left > 0;) {
    utf8proc_int32_t c;
    utf8proc_ssize_t length = utf8proc_iterate(at, left, &c);
    map(out, static_cast<char32_t>(c));
    at += length;
    left -= length;
  }
  return out;
}

void builtinUUpper(RequestContext &ctx, int count, StackSlot *args) {
  finish(ctx, count, args, newStringResult(ctx, mapCharacters(utf8Argument(ctx, args, 0, "u_upper"), appendUpper)));
}

void builtinULower(RequestContext &ctx, int count, StackSlot *args) {
  finish(ctx, count, args, newStringResult(ctx, mapCharacters(utf8Argument(ctx, args, 0, "u_lower"), appendLower)));
}

struct NormalForm {
  std::string_view name;
  int options;
};
constexpr NormalForm kNormalForms[] = {
    {"NFC", UTF8PROC_STABLE | UTF8PROC_COMPOSE},
    {"NFD", UTF8PROC_STABLE | UTF8PROC_DECOMPOSE},
    {"NFKC", UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT},
    {"NFKD", UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT},
};

// u_normalize(text, form).
void builtinUNormalize(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view text = utf8Argument(ctx, args, 0, "u_normalize");
  std::string_view name = bytesOf(argument(ctx, args, 1, ValueType::String));
  const NormalForm *form = std::find_if(std::begin(kNormalForms), std::end(kNormalForms),
                                        [&](const NormalForm &f) { return f.name == name; });
  if (form == std::end(kNormalForms)) builtinError(ctx, kUnknownForm);
  utf8proc_uint8_t *mapped = nullptr;
  utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &mapped, static_cast<utf8proc_option_t>(form->options));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (length < 0) builtinError(ctx, poolStrdup(ctx, (std::string("u_normalize: ") + utf8proc_errmsg(length)).c_str()));
  finish(ctx, count, args, newStringResult(ctx, reinterpret_cast<const char *>(mapped), static_cast<std::uint32_t>(length)));
}

void builtinUValid(RequestContext &ctx, int count, StackSlot *args) {
  bool valid = invalidUtf8Offset(bytesOf(argument(ctx, args, 0, ValueType::String))) == kValidUtf8;
  finish(ctx, count, args, booleanValue(valid));
}

} // namespace

extern const BuiltinEntry kUnicodeBuiltins[] = {
    {"u_length", builtinULength, 1, 1, ""},
    {"u_substring", builtinUSubstring, 2, 3, ""},
    {"u_upper", builtinUUpper, 1, 1, ""},
    {"u_lower", builtinULower, 1, 1, ""},
    {"u_normalize", builtinUNormalize, 2, 2, ""},
    {"u_valid", builtinUValid, 1, 1, ""},
    {"", nullptr, 0, 0, nullptr},
};
