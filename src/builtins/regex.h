// Regular expressions for the re_ built-ins: patterns compiled by PCRE2 in
// UTF-8 mode, with JIT where the machine has it, kept in a small cache per
// thread, and matched under limits so that a pattern that backtracks without
// end fails quickly instead of holding the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

// A compiled pattern; owned by the cache, valid until the next compile.
struct CompiledPattern {
  pcre2_code *code;
  std::vector<std::string> names; // by group number; "" for the whole match and unnamed groups
  bool jit;                       // JIT code was made for it
};

// What went wrong, in the words a page author reads; empty for none.
struct RegexFailure {
  std::string text;
  explicit operator bool() const { return !text.empty(); }
};

// The compiled form of `pattern`, from the cache when it is there. A
// pattern that does not compile gives null and the failure with its offset.
const CompiledPattern *compilePattern(std::string_view pattern, RegexFailure &failure);

// One match: the groups' offsets in the text (PCRE2_UNSET for a group that
// took no part), valid until the next call of nextMatch.
struct Match {
  const PCRE2_SIZE *offsets; // pairs: start, end; pair 0 is the whole match
  std::uint32_t pairs;
};

// Walks the matches of a pattern through a text from left to right. After
// an empty match the next one may not be empty at the same place, so every
// walk ends.
class MatchWalk {
public:
  MatchWalk(const CompiledPattern &pattern, std::string_view text);
  ~MatchWalk();
  MatchWalk(const MatchWalk &) = delete;
  MatchWalk &operator=(const MatchWalk &) = delete;

  // The next match; false at the end or on a failure (then `failure` says).
  bool next(Match &match, RegexFailure &failure);

private:
  const CompiledPattern &pattern_;
  std::string_view text_;
  pcre2_match_data *data_;
  pcre2_match_context *context_;
  const PCRE2_SIZE *offsets_; // the match data's, the same for every match
  std::uint32_t pairs_;
  PCRE2_SIZE start_ = 0;
  bool afterEmpty_ = false;
  bool checked_; // the text is known to be UTF-8
};

// Memory that replaceMatches writes its result to: `size` bytes written of
// `capacity`. The owner provides the memory, so that the result can be
// written where it stays.
struct ResultBytes {
  char *data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  // Makes room for at least `more` bytes beyond `size`, keeping those written.
  virtual void grow(std::size_t more) = 0;

protected:
  ~ResultBytes() = default;
};

// The text with every match replaced: "$1", "${1}" and "${name}" stand for
// groups, "$$" for a dollar sign; a group that took no part gives "".
bool replaceMatches(const CompiledPattern &pattern, std::string_view text, std::string_view replacement,
                    ResultBytes &out, RegexFailure &failure);

// The limits every match runs under.
constexpr std::uint32_t kMatchLimit = 1000000;
constexpr std::uint32_t kDepthLimit = 100000;
constexpr std::size_t kPatternCacheSize = 64;
