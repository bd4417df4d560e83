#include "builtins/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "builtins/utf8.h"
#include "core/escape.h"
#include "core/pool.h"

namespace {

using Json = nlohmann::json;

constexpr char kTooDeep[] = "nesting deeper than 512";
constexpr char kNulByte[] = "a NUL byte; expected end of input";

// ---------------------------------------------------------------- decoding

// "line L, column C" of a byte offset: lines end at LF, columns count
// characters from 1.
std::string lineAndColumn(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  std::size_t lineStart = before.rfind('\n');
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  auto line = 1 + std::count(before.begin(), before.end(), '\n');
  auto column = 1 + std::count_if(before.begin() + lineStart, before.end(),
                                  [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The bracket that opens the level past the limit. The parser accepted the
// text before it, so only strings need skipping to find it.
std::size_t tooDeepOffset(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonDepthLimit) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// The parser's reason without its prefixes: "[json.exception.parse_error.101]
// parse error at line 1, column 4: syntax error while parsing value - invalid
// literal; last read: 'tru'" becomes "invalid literal; last read: 'tru'".
std::string_view parserReason(std::string_view what) {
  if (std::size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  if (what.starts_with("parse error"))
    if (std::size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  if (what.starts_with("syntax error while parsing "))
    if (std::size_t dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
  return what;
}

// Builds the value as the parser walks the text. The fields of the open
// containers wait in one vector, so every tuple is made once, at its end,
// with exactly its fields.
class ValueBuilder {
public:
  explicit ValueBuilder(RequestContext &ctx) : ctx_(ctx) {}

  bool null() { return add(nullValue()); }
  bool boolean(bool b) { return add(booleanValue(b)); }
  bool number_integer(Json::number_integer_t n) {
    return add(n >= INT32_MIN && n <= INT32_MAX ? integerValue(static_cast<std::int32_t>(n))
                                                : realValue(static_cast<double>(n)));
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    return add(n <= INT32_MAX ? integerValue(static_cast<std::int32_t>(n)) : realValue(static_cast<double>(n)));
  }
  bool number_float(Json::number_float_t d, const Json::string_t &) { return real(d); }
  bool real(double d) { return add(realValue(d)); }
  bool string(std::string_view s) {
    StringRef copy = dupString(ctx_, s.data(), static_cast<std::uint32_t>(s.size()));
    return add(stringValue(copy.bytes, copy.length));
  }
  bool binary(Json::binary_t &) { return false; } // JSON text has none
  bool key(std::string_view name) {
    key_ = internIdent(ctx_, name.data(), name.size());
    return true;
  }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &e) {
    errorPosition_ = position;
    reason_ = e.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  std::size_t errorPosition() const { return errorPosition_; }
  const std::string &reason() const { return reason_; }
  Value root() const { return root_; }

private:
  // An open container: where its fields begin in `pending_`, and the name
  // it has in the container around it.
  struct Open {
    std::size_t firstField;
    Ident name;
  };

  bool add(const Value &v) {
    if (open_.empty()) root_ = v;
    else pending_.push_back(Field{v, key_, {}});
    key_ = kNoIdent;
    return true;
  }
  bool open() {
    if (open_.size() == kJsonDepthLimit) {
      tooDeep_ = true;
      return false;
    }
    open_.push_back({pending_.size(), key_});
    key_ = kNoIdent;
    return true;
  }
  bool close() {
    Open done = open_.back();
    open_.pop_back();
    auto count = static_cast<std::int32_t>(pending_.size() - done.firstField);
    Tuple *t = newTuple(ctx_, count);
    if (count) std::memcpy(t->fields, pending_.data() + done.firstField, count * sizeof(Field));
    t->count = count;
    pending_.resize(done.firstField);
    key_ = done.name;
    return add(tupleValue(t));
  }

  RequestContext &ctx_;
  std::vector<Field> pending_;
  std::vector<Open> open_;
  Ident key_ = kNoIdent;
  Value root_ = nullValue();
  bool tooDeep_ = false;
  std::size_t errorPosition_ = 0;
  std::string reason_;
};

// The parsed document's values, depth first, as the builder's events.
// simdjson's kinds of numbers split as the parser's below do: INT64 and
// UINT64 for integers that fit 64 bits, DOUBLE for the others.
bool replay(const simdjson::dom::element &e, ValueBuilder &builder) {
  using simdjson::dom::element_type;
  switch (e.type()) {
  case element_type::ARRAY: {
    if (!builder.start_array(0)) return false;
    simdjson::dom::array items = e.get_array().value_unsafe();
    for (simdjson::dom::element item : items)
      if (!replay(item, builder)) return false;
    return builder.end_array();
  }
  case element_type::OBJECT: {
    if (!builder.start_object(0)) return false;
    simdjson::dom::object fields = e.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair field : fields)
      if (!builder.key(field.key) || !replay(field.value, builder)) return false;
    return builder.end_object();
  }
  case element_type::INT64: return builder.number_integer(e.get_int64().value_unsafe());
  case element_type::UINT64: return builder.number_unsigned(e.get_uint64().value_unsafe());
  case element_type::DOUBLE: return builder.real(e.get_double().value_unsafe());
  case element_type::STRING: return builder.string(e.get_string().value_unsafe());
  case element_type::BOOL: return builder.boolean(e.get_bool().value_unsafe());
  case element_type::NULL_VALUE: return builder.null();
  }
  return false;
}

// The value of a text that simdjson takes, in one vectorised pass several
// times faster than the parser below; false for any other text, which that
// parser then reads to name its fault. simdjson needs some 14 bytes of
// memory per byte of text outside the pool, so texts over 16 MB go to the
// parser below too. The memory is kept for the thread's next text while it
// is small.
bool decodeFast(RequestContext &ctx, std::string_view text, Value &value) {
  constexpr std::size_t kLongest = 16 << 20, kKeptCapacity = 1 << 20;
  constexpr std::size_t kDepth = kJsonDepthLimit + 1; // the builder refuses the level past the limit
  if (text.size() > kLongest) return false;
  thread_local simdjson::dom::parser parser;
  if (parser.max_depth() != kDepth && parser.allocate(text.size(), kDepth)) return false;
  simdjson::dom::element root;
  ValueBuilder builder(ctx);
  bool taken = !parser.parse(text.data(), text.size()).get(root) && replay(root, builder);
  if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
  if (taken) value = builder.root();
  return taken;
}

// ---------------------------------------------------------------- encoding

// One step from the value given to a part of it: a named field or a
// position.
struct PathStep {
  Ident name;
  std::int32_t index;
};

class Encoder {
public:
  explicit Encoder(RequestContext &ctx) : ctx_(ctx) {}

  bool value(const Value &v) {
    switch (v.type) {
    case ValueType::Null: out_ += "null"; return true;
    case ValueType::Boolean: out_ += v.integer ? "true" : "false"; return true;
    case ValueType::Integer: return integer(v.integer);
    case ValueType::Real: return real(v.real);
    case ValueType::String: return string(v.bytes ? std::string_view(v.bytes, v.length) : std::string_view(), "string");
    case ValueType::Tuple: return tuple(*v.tuple);
    default: {
      const char *type = typeName(v.type);
      return fail(std::string("the ") + (type ? type : "Closure") + " at " + path() + " cannot be written as JSON");
    }
    }
  }

  JsonEncoding result() { return {std::move(out_), std::move(error_)}; }

private:
  bool integer(std::int32_t n) {
    char text[16];
    out_.append(text, std::to_chars(text, text + sizeof text, n).ptr);
    return true;
  }

  // The shortest text that reads back as the same double; a Real that looks
  // integral keeps a ".0" so that it reads back as a Real.
  bool real(double d) {
    if (!std::isfinite(d)) return fail("the Real at " + path() + " is not finite");
    char text[32];
    char *end = std::to_chars(text, text + sizeof text, d).ptr;
    out_.append(text, end);
    if (std::none_of(text, end, [](char c) { return c == '.' || c == 'e'; })) out_ += ".0";
    return true;
  }

  bool string(std::string_view s, const char *what) {
    out_ += '"';
    std::size_t copied = 0;
    for (std::size_t i = 0; i < s.size();) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        std::size_t length = utf8SequenceLength(s, i);
        if (length == 0)
          return fail(std::string("the ") + what + " at " + path() + " is not UTF-8 (byte " + std::to_string(i) + ")");
        i += length;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      out_.append(s.data() + copied, i - copied);
      escape(c);
      copied = ++i;
    }
    out_.append(s.data() + copied, s.size() - copied);
    out_ += '"';
    return true;
  }

  void escape(unsigned char c) {
    static constexpr char kShort[] = {'b', 't', 'n', 0, 'f', 'r'}; // 8..13
    out_ += '\\';
    if (c == '"' || c == '\\') out_ += static_cast<char>(c);
    else if (c >= 8 && c <= 13 && kShort[c - 8]) out_ += kShort[c - 8];
    else {
      static constexpr char kHex[] = "0123456789abcdef";
      out_ += "u00";
      out_ += kHex[c >> 4];
      out_ += kHex[c & 15];
    }
  }

  // An object when every field has a name, an array when none has (the
  // empty tuple is the empty array).
  bool tuple(const Tuple &t) {
    if (path_.size() == kJsonDepthLimit) return fail(kTooDeep);
    bool named = t.count > 0 && t.fields[0].ident != kNoIdent;
    out_ += named ? '{' : '[';
    for (std::int32_t i = 0; i < t.count; ++i) {
      const Field &f = t.fields[i];
      path_.push_back({f.ident, i});
      if ((f.ident != kNoIdent) != named) return fail("the tuple at " + path(1) + " mixes named and unnamed fields");
      if (i) out_ += ',';
      if (named) {
        if (!string(identName(f.ident), "name of the field")) return false;
        out_ += ':';
      }
      if (!value(f.value)) return false;
      path_.pop_back();
    }
    out_ += named ? '}' : ']';
    return true;
  }

  std::string_view identName(Ident id) const { return {identText(ctx_, id), identLength(ctx_, id)}; }

  // "$", then ".name" for a named field and "[i]" for a position, as HTML;
  // without the last `dropped` steps.
  std::string path(std::size_t dropped = 0) const {
    std::string text = "$";
    for (std::size_t i = 0; i + dropped < path_.size(); ++i) {
      const PathStep &step = path_[i];
      if (step.name != kNoIdent) text += "." + std::string(identName(step.name));
      else text += "[" + std::to_string(step.index) + "]";
    }
    return htmlEscaped(text);
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  RequestContext &ctx_;
  std::string out_;
  std::vector<PathStep> path_;
  std::string error_;
};

} // namespace

JsonDecoding decodeJson(RequestContext &ctx, std::string_view text) {
  Value v;
  ValueBuilder builder(ctx);
  bool decoded = decodeFast(ctx, text, v);
  if (!decoded && (decoded = Json::sax_parse(text, &builder))) v = builder.root();
  if (decoded) {
    // The parser takes a NUL byte for the end of the text; JSON has none.
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos)
      return {nullValue(), lineAndColumn(text, nul) + ": " + kNulByte};
    if (needsRelease(v)) v.flags |= kTemporary;
    return {v, {}};
  }
  if (builder.tooDeep()) return {nullValue(), lineAndColumn(text, tooDeepOffset(text)) + ": " + kTooDeep};
  // The parser counts from 1 the bytes it has read, the end of the text too.
  std::size_t offset = builder.errorPosition() ? builder.errorPosition() - 1 : 0;
  return {nullValue(), lineAndColumn(text, offset) + ": " + htmlEscaped(parserReason(builder.reason()))};
}

JsonEncoding encodeJson(RequestContext &ctx, const Value &v) {
  Encoder encoder(ctx);
  encoder.value(v);
  return encoder.result();
}
