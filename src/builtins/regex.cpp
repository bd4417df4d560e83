#include "builtins/regex.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>

#include "builtins/utf8.h"

namespace {

constexpr char kNotCompiled[] = "Regular expression does not compile at offset ";
constexpr char kMatchLimitReached[] = "Regular expression reached its match limit";
constexpr char kDepthLimitReached[] = "Regular expression reached its depth limit";
constexpr char kHeapLimitReached[] = "Regular expression reached its memory limit";
constexpr char kNotUtf8[] = "Text is not UTF-8 at byte offset ";
constexpr char kMatchFailed[] = "Regular expression failed: ";
constexpr char kBadReplacement[] = "Invalid replacement at offset ";
constexpr char kDollarAlone[] = ": $ must be followed by a group number, {group} or $";
constexpr char kNoSuchGroup[] = ": no such group";

// \C could split a character in UTF-8 mode; \w, \d and [[:alpha:]] see
// Unicode properties, as they should on UTF-8 text.
constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMost = 1024 * 1024;
constexpr std::size_t kHeapLimitKiB = 20 * 1024;

std::string pcreMessage(int code) {
  PCRE2_UCHAR text[256];
  int n = pcre2_get_error_message(code, text, sizeof text);
  return n < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<char *>(text), n);
}

struct CodeFree {
  void operator()(pcre2_code *c) const { pcre2_code_free(c); }
};

struct CachedPattern {
  std::unique_ptr<pcre2_code, CodeFree> owner;
  CompiledPattern compiled;
};

// The patterns compiled last, newest first; a pattern used again moves to
// the front, the oldest goes when the cache is full.
struct PatternCache {
  std::list<std::pair<std::string, CachedPattern>> entries;
  std::unordered_map<std::string_view, decltype(entries)::iterator> byText;
};

std::vector<std::string> groupNames(const pcre2_code *code) {
  std::uint32_t groups = 0, count = 0, entrySize = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entrySize);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  std::vector<std::string> names(groups + 1);
  // An entry is the group number in two bytes, then the name and a NUL.
  for (std::uint32_t i = 0; i < count; ++i) {
    PCRE2_SPTR entry = table + i * entrySize;
    std::uint32_t number = entry[0] << 8 | entry[1];
    if (number < names.size() && names[number].empty()) names[number] = reinterpret_cast<const char *>(entry + 2);
  }
  return names;
}

std::unique_ptr<pcre2_code, CodeFree> compile(std::string_view pattern, RegexFailure &failure) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kCompileOptions,
                                   &error, &offset, nullptr);
  if (!code) {
    failure.text = kNotCompiled + std::to_string(offset) + ": " + pcreMessage(error);
    return nullptr;
  }
  // Without JIT (a machine that lacks it, a pattern too large for it) the
  // interpreter matches under the same limits.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return std::unique_ptr<pcre2_code, CodeFree>(code);
}

// The limits and the JIT stack of this thread's matches.
struct MatchSetting {
  pcre2_match_context *context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack *stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMost, nullptr);
  MatchSetting() {
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
    if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchSetting() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
};

pcre2_match_context *matchContext() {
  thread_local MatchSetting setting;
  return setting.context;
}

std::string matchFailure(int rc, pcre2_match_data *data) {
  switch (rc) {
  case PCRE2_ERROR_MATCHLIMIT: return kMatchLimitReached;
  case PCRE2_ERROR_DEPTHLIMIT:
  case PCRE2_ERROR_JIT_STACKLIMIT: return kDepthLimitReached;
  case PCRE2_ERROR_HEAPLIMIT:
  case PCRE2_ERROR_NOMEMORY: return kHeapLimitReached;
  default: break;
  }
  if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
    return kNotUtf8 + std::to_string(pcre2_get_startchar(data)) + ": " + pcreMessage(rc);
  return kMatchFailed + pcreMessage(rc);
}

} // namespace

const CompiledPattern *compilePattern(std::string_view pattern, RegexFailure &failure) {
  thread_local PatternCache cache;
  if (auto found = cache.byText.find(pattern); found != cache.byText.end()) {
    cache.entries.splice(cache.entries.begin(), cache.entries, found->second);
    return &found->second->second.compiled;
  }
  std::unique_ptr<pcre2_code, CodeFree> code = compile(pattern, failure);
  if (!code) return nullptr;
  if (cache.entries.size() >= kPatternCacheSize) {
    cache.byText.erase(cache.entries.back().first);
    cache.entries.pop_back();
  }
  std::size_t jitSize = 0;
  bool jit = pcre2_pattern_info(code.get(), PCRE2_INFO_JITSIZE, &jitSize) == 0 && jitSize > 0;
  CompiledPattern compiled{code.get(), groupNames(code.get()), jit};
  cache.entries.emplace_front(std::string(pattern), CachedPattern{std::move(code), std::move(compiled)});
  cache.byText.emplace(cache.entries.front().first, cache.entries.begin());
  return &cache.entries.front().second.compiled;
}

// PCRE2 checks a text byte by byte; the text is checked here first, faster,
// and only text that fails goes to PCRE2's check, for its message.
MatchWalk::MatchWalk(const CompiledPattern &pattern, std::string_view text)
    : pattern_(pattern), text_(text), data_(pcre2_match_data_create_from_pattern(pattern.code, nullptr)),
      context_(matchContext()), offsets_(data_ ? pcre2_get_ovector_pointer(data_) : nullptr),
      pairs_(data_ ? pcre2_get_ovector_count(data_) : 0), checked_(invalidUtf8Offset(text) == kValidUtf8) {}

MatchWalk::~MatchWalk() { pcre2_match_data_free(data_); }

bool MatchWalk::next(Match &match, RegexFailure &failure) {
  if (!data_) {
    failure.text = kHeapLimitReached;
    return false;
  }
  if (start_ > text_.size()) return false;
  // A text found to be UTF-8 is not checked again: every later start is the
  // end of a match, so on a character's boundary. A text that is not goes to
  // pcre2_match's check, which fails with its message.
  std::uint32_t options = afterEmpty_ ? PCRE2_NOTEMPTY_ATSTART : 0;
  auto subject = reinterpret_cast<PCRE2_SPTR>(text_.data());
  // JIT code is entered directly, without pcre2_match's checks of the
  // arguments on every match.
  int rc = checked_ && pattern_.jit
               ? pcre2_jit_match(pattern_.code, subject, text_.size(), start_, options, data_, context_)
               : pcre2_match(pattern_.code, subject, text_.size(), start_,
                             options | (checked_ ? PCRE2_NO_UTF_CHECK : 0), data_, context_);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) {
    failure.text = matchFailure(rc, data_);
    return false;
  }
  // A match that ends before it starts (\K in a look-ahead) would not move on.
  if (offsets_[1] < start_) return false;
  afterEmpty_ = offsets_[0] == offsets_[1];
  start_ = offsets_[1];
  match = {offsets_, pairs_};
  return true;
}

namespace {

// A piece of a replacement: its literal bytes, or the group it stands for.
struct ReplacementPiece {
  std::string_view literal;
  int group = -1;
};

// The number of the group a replacement names, or -1.
int groupNumber(const CompiledPattern &pattern, std::string_view name) {
  if (name.find_first_not_of("0123456789") == std::string_view::npos) {
    std::size_t n = 0;
    for (char c : name)
      if ((n = n * 10 + (c - '0')) >= pattern.names.size()) return -1;
    return static_cast<int>(n);
  }
  std::string text(name);
  return pcre2_substring_number_from_name(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.c_str()));
}

// "$1", "${1}", "${name}" and "$$" read out of the replacement.
bool parseReplacement(const CompiledPattern &pattern, std::string_view text, std::vector<ReplacementPiece> &pieces,
                      RegexFailure &failure) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t dollar = text.find('$', at);
    if (dollar > at) pieces.push_back({text.substr(at, dollar - at)});
    if (dollar == std::string_view::npos) break;
    std::size_t from = dollar + 1;
    if (from < text.size() && text[from] == '$') {
      pieces.push_back({text.substr(from, 1)});
      at = from + 1;
      continue;
    }
    std::string_view name;
    if (from < text.size() && text[from] == '{') {
      std::size_t close = text.find('}', from);
      if (close != std::string_view::npos) name = text.substr(from + 1, close - from - 1);
      at = close + 1; // unused when there is no name
    } else {
      std::size_t end = text.find_first_not_of("0123456789", from);
      name = text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
      at = from + name.size();
    }
    if (name.empty()) {
      failure.text = kBadReplacement + std::to_string(dollar) + kDollarAlone;
      return false;
    }
    int group = groupNumber(pattern, name);
    if (group < 0) {
      failure.text = kBadReplacement + std::to_string(dollar) + kNoSuchGroup;
      return false;
    }
    pieces.push_back({{}, group});
  }
  return true;
}

// The text of a group; empty for a group that took no part.
std::string_view groupText(std::string_view text, const Match &match, int group) {
  auto g = static_cast<std::uint32_t>(group);
  if (g >= match.pairs || match.offsets[2 * g] == PCRE2_UNSET) return {};
  return text.substr(match.offsets[2 * g], match.offsets[2 * g + 1] - match.offsets[2 * g]);
}

// Writes through a pointer of its own, so that the compiler keeps it in a
// register across the copies.
class ResultWriter {
public:
  explicit ResultWriter(ResultBytes &out) : out_(out), to_(out.data + out.size), end_(out.data + out.capacity) {}
  ~ResultWriter() { out_.size = to_ - out_.data; }
  std::size_t room() const { return end_ - to_; }
  std::size_t written() const { return to_ - out_.data; }
  void grow(std::size_t more) {
    out_.size = written();
    out_.grow(more);
    to_ = out_.data + out_.size;
    end_ = out_.data + out_.capacity;
  }
  void put(std::string_view bytes) {
    if (bytes.empty()) return; // its data may be null
    std::memcpy(to_, bytes.data(), bytes.size());
    to_ += bytes.size();
  }

private:
  ResultBytes &out_;
  char *to_, *end_;
};

// The text before the match and the match's replacement.
void appendReplaced(const std::vector<ReplacementPiece> &pieces, std::string_view text, std::size_t from,
                    const Match &match, ResultWriter &out) {
  std::size_t length = match.offsets[0] - from;
  for (const ReplacementPiece &piece : pieces)
    length += piece.group < 0 ? piece.literal.size() : groupText(text, match, piece.group).size();
  if (out.room() < length) {
    // The rest of the text is expected to grow as the part before it did,
    // with an eighth to spare, so that the result grows about once.
    std::size_t done = std::max<std::size_t>(match.offsets[1], 1), rest = text.size() - match.offsets[1];
    out.grow(length + (rest + rest / 8) * (out.written() + length) / done);
  }
  out.put(text.substr(from, match.offsets[0] - from));
  for (const ReplacementPiece &piece : pieces)
    out.put(piece.group < 0 ? piece.literal : groupText(text, match, piece.group));
}

} // namespace

// Flattened: the walk's steps and the copies are inlined into the loop,
// which matters for patterns with many short matches.
[[gnu::flatten]] bool replaceMatches(const CompiledPattern &pattern, std::string_view text,
                                     std::string_view replacement, ResultBytes &out, RegexFailure &failure) {
  std::vector<ReplacementPiece> pieces;
  if (!parseReplacement(pattern, replacement, pieces, failure)) return false;
  MatchWalk walk(pattern, text);
  Match match{};
  ResultWriter writer(out);
  std::size_t copied = 0;
  while (walk.next(match, failure)) {
    appendReplaced(pieces, text, copied, match, writer);
    copied = match.offsets[1];
  }
  if (failure) return false;
  if (writer.room() < text.size() - copied) writer.grow(text.size() - copied);
  writer.put(text.substr(copied));
  return true;
}
