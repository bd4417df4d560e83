// Regular expressions: re_match, re_match_all, re_replace and re_split.
//
// A pattern is PCRE2's syntax without delimiters; options go inside it
// ("(?i)"). Pattern, text and replacement are UTF-8. A match is a tuple:
// the whole match first, then every group in its order, named groups as
// named fields, a group that took no part as Null.
#include <algorithm>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "builtins/regex.h"
#include "core/context.h"
#include "core/pool.h"

namespace {

void finish(RequestContext &ctx, int count, StackSlot *args, const Value &result) {
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

[[noreturn]] void regexError(RequestContext &ctx, const RegexFailure &failure) {
  builtinError(ctx, poolStrdup(ctx, failure.text.c_str()));
}

std::string_view stringArgument(RequestContext &ctx, StackSlot *args, int index) {
  return bytesOf(argument(ctx, args, index, ValueType::String));
}

const CompiledPattern &patternArgument(RequestContext &ctx, StackSlot *args) {
  RegexFailure failure;
  const CompiledPattern *pattern = compilePattern(stringArgument(ctx, args, 0), failure);
  if (!pattern) regexError(ctx, failure);
  return *pattern;
}

Value pooledString(RequestContext &ctx, std::string_view bytes) {
  if (bytes.size() > kMaxStringLength) memoryLimitExceeded(ctx);
  StringRef s = dupString(ctx, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return stringValue(s.bytes, s.length);
}

Value newList(RequestContext &ctx) {
  Value list;
  newTupleValue(ctx, list);
  list.flags = kTemporary;
  return list;
}

Value matchTuple(RequestContext &ctx, const CompiledPattern &pattern, std::string_view text, const Match &match) {
  Value result;
  auto groups = static_cast<std::uint32_t>(pattern.names.size());
  Tuple *t = newTupleValue(ctx, result, static_cast<std::int32_t>(groups));
  for (std::uint32_t group = 0; group < groups; ++group) {
    const std::string &name = pattern.names[group];
    Value &field = appendField(ctx, t, name.empty() ? kNoIdent : internIdent(ctx, name.c_str()))->value;
    PCRE2_SIZE start = group < match.pairs ? match.offsets[2 * group] : PCRE2_UNSET;
    if (start != PCRE2_UNSET) field = pooledString(ctx, text.substr(start, match.offsets[2 * group + 1] - start));
  }
  return result;
}

// re_match(pattern, text): the first match, or Null when there is none.
void builtinReMatch(RequestContext &ctx, int count, StackSlot *args) {
  const CompiledPattern &pattern = patternArgument(ctx, args);
  std::string_view text = stringArgument(ctx, args, 1);
  MatchWalk walk(pattern, text);
  Match match{};
  RegexFailure failure;
  if (walk.next(match, failure)) {
    Value result = matchTuple(ctx, pattern, text, match);
    result.flags = kTemporary;
    return finish(ctx, count, args, result);
  }
  if (failure) regexError(ctx, failure);
  finish(ctx, count, args, nullValue());
}

// re_match_all(pattern, text): every match from left to right, each as
// re_match gives it; an empty tuple when there is none.
void builtinReMatchAll(RequestContext &ctx, int count, StackSlot *args) {
  const CompiledPattern &pattern = patternArgument(ctx, args);
  std::string_view text = stringArgument(ctx, args, 1);
  Value list = newList(ctx);
  MatchWalk walk(pattern, text);
  Match match{};
  RegexFailure failure;
  while (walk.next(match, failure)) appendField(ctx, list.tuple, kNoIdent)->value = matchTuple(ctx, pattern, text, match);
  if (failure) regexError(ctx, failure);
  finish(ctx, count, args, list);
}

// re_replace's result, written straight into pool memory: at first as much
// as the text and an eighth more, which most replacements fit.
struct PoolResult final : ResultBytes {
  RequestContext &ctx;
  PoolResult(RequestContext &c, std::size_t expected) : ctx(c) { grow(expected); }
  void grow(std::size_t more) override {
    if (more > kMaxStringLength - size) memoryLimitExceeded(ctx);
    capacity = size + more;
    data = static_cast<char *>(poolGrow(ctx, data, size, capacity + 1));
  }
  // The bytes and a NUL; the room past them goes back to the pool.
  Value value() {
    data = static_cast<char *>(poolGrow(ctx, data, size + 1, size + 1));
    data[size] = '\0';
    return stringValue(data, static_cast<std::uint32_t>(size), kTemporary);
  }
};

// re_replace(pattern, text, replacement): text with every match replaced.
void builtinReReplace(RequestContext &ctx, int count, StackSlot *args) {
  const CompiledPattern &pattern = patternArgument(ctx, args);
  std::string_view text = stringArgument(ctx, args, 1);
  std::string_view replacement = stringArgument(ctx, args, 2);
  PoolResult out(ctx, std::min<std::size_t>(text.size() + text.size() / 8, kMaxStringLength));
  RegexFailure failure;
  if (!replaceMatches(pattern, text, replacement, out, failure)) regexError(ctx, failure);
  finish(ctx, count, args, out.value());
}

// re_split(pattern, text): the pieces of text between the matches, so one
// more than there are matches.
void builtinReSplit(RequestContext &ctx, int count, StackSlot *args) {
  const CompiledPattern &pattern = patternArgument(ctx, args);
  std::string_view text = stringArgument(ctx, args, 1);
  Value list = newList(ctx);
  MatchWalk walk(pattern, text);
  Match match{};
  RegexFailure failure;
  std::size_t piece = 0;
  while (walk.next(match, failure)) {
    appendField(ctx, list.tuple, kNoIdent)->value = pooledString(ctx, text.substr(piece, match.offsets[0] - piece));
    piece = match.offsets[1];
  }
  if (failure) regexError(ctx, failure);
  appendField(ctx, list.tuple, kNoIdent)->value = pooledString(ctx, text.substr(piece));
  finish(ctx, count, args, list);
}

} // namespace

const BuiltinEntry kRegexBuiltins[] = {
    {"re_match", builtinReMatch, 2, 2, ""},
    {"re_match_all", builtinReMatchAll, 2, 2, ""},
    {"re_replace", builtinReReplace, 3, 3, ""},
    {"re_split", builtinReSplit, 2, 2, ""},
    {"", nullptr, 0, 0, nullptr},
};
