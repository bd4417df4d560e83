#include "builtins/string_search.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "builtins/arguments.h"
#include "core/pool.h"

namespace {

constexpr char kIndexFirstNotString[] = "First  argument of index must be a string";
constexpr char kIndexSecondNotString[] = "Second argument of index must be a string";
constexpr char kEmptyPattern[] = "The pattern must not be an empty string";
constexpr char kStringLengthOverflow[] = "String length overflow";

constexpr std::int64_t kSplitCapacity = 10;
constexpr std::int64_t kMaxFields = 0x7fffffff;
constexpr std::size_t kNotFound = std::string_view::npos;

// What a C search from byte `from` of s sees: the bytes up to the next NUL.
std::string_view textFrom(const Value &s, std::uint32_t from) {
  std::string_view all = bytesOf(s);
  if (from >= all.size()) return {};
  std::string_view rest = all.substr(from);
  return rest.substr(0, std::min(rest.find('\0'), rest.size()));
}

// The first occurrence of p in text at or after `from` (memmem: linear
// whatever the texts are).
std::size_t findBytes(std::string_view text, std::string_view p, std::size_t from = 0) {
  if (from > text.size()) return kNotFound;
  if (p.empty()) return from;
  if (p.size() > text.size() - from) return kNotFound;
  const void *at = memmem(text.data() + from, text.size() - from, p.data(), p.size());
  return at ? static_cast<std::size_t>(static_cast<const char *>(at) - text.data()) : kNotFound;
}

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// The first position at which p matches text with ASCII letters compared
// without regard to case.
std::size_t findIgnoringCase(std::string_view text, std::string_view p) {
  if (p.size() > text.size()) return kNotFound;
  return findBytes(lowerAscii(text), lowerAscii(p));
}

void finish(RequestContext &ctx, int count, StackSlot *args, const Value &result) {
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

Value indexResult(std::uint32_t start, std::size_t at) {
  return at == kNotFound ? nullValue() : integerValue(static_cast<std::int32_t>(start + at));
}

// A start before the string searches from its beginning.
std::uint32_t startArgument(RequestContext &ctx, int count, StackSlot *args) {
  return static_cast<std::uint32_t>(std::max(0, integerArgument(ctx, count, args, 2, 0)));
}

// The number of replacements subst (once) or substall (every occurrence,
// left to right, without overlapping) makes.
std::int64_t occurrences(std::string_view text, std::string_view p, bool all) {
  std::int64_t k = 0;
  for (std::size_t at = findBytes(text, p); at != kNotFound; at = findBytes(text, p, at + p.size())) {
    ++k;
    if (!all) break;
  }
  return k;
}

// The first k occurrences of p in s replaced by r, into a new string of
// `length` bytes.
Value replacedCopy(RequestContext &ctx, const Value &s, std::string_view p, std::string_view r, std::int64_t k,
                   std::int64_t length) {
  std::string_view all = bytesOf(s), text = textFrom(s, 0);
  char *out = static_cast<char *>(poolAlloc(ctx, static_cast<std::size_t>(length) + 1));
  char *to = out;
  std::size_t copied = 0;
  for (std::size_t at = findBytes(text, p); k > 0; at = findBytes(text, p, at + p.size()), --k) {
    to = std::copy(all.begin() + copied, all.begin() + at, to);
    to = std::copy(r.begin(), r.end(), to);
    copied = at + p.size();
  }
  to = std::copy(all.begin() + copied, all.end(), to);
  *to = '\0';
  return stringValue(out, static_cast<std::uint32_t>(length), kTemporary);
}

// The same in place, for a temporary s and r as long as p.
void replaceInPlace(Value &s, std::string_view p, std::string_view r, std::int64_t k) {
  std::string_view text = textFrom(s, 0);
  for (std::size_t at = findBytes(text, p); k > 0; at = findBytes(text, p, at + p.size()), --k)
    std::memcpy(s.bytes + at, r.data(), r.size());
}

void replace(RequestContext &ctx, int count, StackSlot *args, bool all) {
  Value s = argument(ctx, args, 0, ValueType::String);
  std::string_view p = searchText(argument(ctx, args, 1, ValueType::String));
  std::string_view r = bytesOf(argument(ctx, args, 2, ValueType::String));
  if (p.empty()) builtinError(ctx, kEmptyPattern);
  std::int64_t k = occurrences(textFrom(s, 0), p, all);
  Value result = s; // no occurrence: s itself
  if (k > 0 && r.size() == p.size() && isTemporary(s)) {
    replaceInPlace(s, p, r, k);
    result = s;
  } else if (k > 0) {
    std::int64_t length =
        std::int64_t{s.length} + k * (static_cast<std::int64_t>(r.size()) - static_cast<std::int64_t>(p.size()));
    if (length >= std::int64_t{kMaxStringLength}) builtinError(ctx, kStringLengthOverflow);
    result = replacedCopy(ctx, s, p, r, k, length);
    releaseArgument(ctx, args[0]);
  }
  releaseArguments(ctx, count, args, 1);
  setResult(args, result);
}

void appendPiece(RequestContext &ctx, Tuple *t, std::string_view piece) {
  StringRef copy = dupString(ctx, piece.data(), static_cast<std::uint32_t>(piece.size()));
  appendField(ctx, t, kNoIdent)->value = stringValue(copy.bytes, copy.length);
}

} // namespace

// index(s, p [, start]): where p first occurs in s at or after start.
void builtinIndex(RequestContext &ctx, int count, StackSlot *args) {
  const Value &s = args[0].value;
  Value result = nullValue();
  if (s.type != ValueType::Null) {
    if (s.type != ValueType::String) builtinError(ctx, kIndexFirstNotString);
    if (args[1].value.type != ValueType::String) builtinError(ctx, kIndexSecondNotString);
    std::uint32_t start = startArgument(ctx, count, args);
    if (start < s.length) result = indexResult(start, findBytes(textFrom(s, start), searchText(args[1].value)));
  }
  finish(ctx, count, args, result);
}

// indexcase(s, p [, start]): index comparing letters without regard to case.
void builtinIndexCase(RequestContext &ctx, int count, StackSlot *args) {
  const Value &s = argumentOrNull(ctx, args, 0, ValueType::String);
  std::string_view p = searchText(argument(ctx, args, 1, ValueType::String));
  std::uint32_t start = startArgument(ctx, count, args);
  Value result = nullValue();
  if (s.type == ValueType::String && start < s.length) result = indexResult(start, findIgnoringCase(textFrom(s, start), p));
  finish(ctx, count, args, result);
}

// contains(s, p): p occurs in s; an empty p occurs in every String.
void builtinContains(RequestContext &ctx, int count, StackSlot *args) {
  const Value &s = argumentOrNull(ctx, args, 0, ValueType::String);
  std::string_view p = searchText(argument(ctx, args, 1, ValueType::String));
  finish(ctx, count, args, booleanValue(s.type == ValueType::String && findBytes(textFrom(s, 0), p) != kNotFound));
}

void builtinContainsCase(RequestContext &ctx, int count, StackSlot *args) {
  const Value &s = argumentOrNull(ctx, args, 0, ValueType::String);
  std::string_view p = searchText(argument(ctx, args, 1, ValueType::String));
  bool found = s.type == ValueType::String && findIgnoringCase(textFrom(s, 0), p) != kNotFound;
  finish(ctx, count, args, booleanValue(found));
}

void builtinSubst(RequestContext &ctx, int count, StackSlot *args) { replace(ctx, count, args, false); }
void builtinSubstAll(RequestContext &ctx, int count, StackSlot *args) { replace(ctx, count, args, true); }

// splitstring(s [, sep]): the pieces of s between the separators (","
// unless given), empty ones included. An empty separator gives s whole.
void builtinSplitString(RequestContext &ctx, int count, StackSlot *args) {
  const Value &s = argument(ctx, args, 0, ValueType::String);
  std::string_view sep = count > 1 ? searchText(argument(ctx, args, 1, ValueType::String)) : std::string_view(",");
  std::string_view all = bytesOf(s), text = textFrom(s, 0);
  std::int64_t pieces = sep.empty() ? 1 : occurrences(text, sep, true) + 1;
  if (pieces > kMaxFields) memoryLimitExceeded(ctx);
  std::int64_t capacity = kSplitCapacity;
  while (capacity < pieces) capacity *= 2;
  Value result;
  Tuple *t = newTupleValue(ctx, result, static_cast<std::int32_t>(std::min(capacity, kMaxFields)));
  std::size_t from = 0;
  if (!sep.empty())
    for (std::size_t at = findBytes(text, sep); at != kNotFound; at = findBytes(text, sep, from)) {
      appendPiece(ctx, t, all.substr(from, at - from));
      from = at + sep.size();
    }
  appendPiece(ctx, t, all.substr(from));
  result.flags = kTemporary;
  finish(ctx, count, args, result);
}
