// Building the form tuple `ff`: a (possibly dotted) name selects a field,
// creating it and the tuples on its way; a name given twice keeps its first
// position and takes the last value.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "core/value.h"

struct RequestContext;

// Field names of the upload tuple and of its Content-Range tuple.
constexpr char kUploadFileName[] = "filename";
constexpr char kUploadContentType[] = "Content-Type";
constexpr char kUploadContents[] = "contents";
constexpr char kUploadContentRange[] = "Content-Range";
constexpr char kUploadTransferEncoding[] = "Content-Transfer-Encoding";
constexpr char kRangeFirst[] = "first_byte_pos";
constexpr char kRangeLast[] = "last_byte_pos";
constexpr char kRangeLength[] = "entity_length";
constexpr char kCookieField[] = "_cookie";

constexpr std::int32_t kFormCapacity = 20;

class FormFields {
public:
  // `root` and every tuple this builder reaches are made by it, so its index
  // knows all their named fields.
  FormFields(RequestContext &ctx, Tuple *root) : ctx_(ctx), root_(root) {}

  // The field a name selects: "a" the field a of the root, "a.b" the field b
  // of the tuple a (a value that is not a tuple is replaced by an empty one),
  // and a dot not followed by a name ("a.") a new positional field of a.
  // Leading dots are skipped; null when nothing is left of the name.
  Field *select(std::string_view name);
  // The field of that name in `t`, appended holding Null when missing.
  Field *named(Tuple *t, Ident ident);
  // Replaces the field's value, releasing the old one.
  void store(Field *field, const Value &value);

  RequestContext &context() { return ctx_; }

private:
  struct Key {
    const Tuple *tuple;
    Ident ident;
    bool operator==(const Key &) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key &k) const {
      return std::hash<const void *>{}(k.tuple) * 65599u + k.ident;
    }
  };

  Tuple *tupleIn(Field *field);

  RequestContext &ctx_;
  Tuple *root_;
  // Field positions by tuple and name. Tuples never move and fields keep
  // their positions while decoding, so the positions stay valid; without the
  // index every repeated name would scan all the fields before it.
  std::unordered_map<Key, std::int32_t, KeyHash> index_;
};

// A String value over pool bytes that are followed by a NUL.
inline Value formString(char *bytes, std::size_t length) {
  return stringValue(bytes, static_cast<std::uint32_t>(length));
}
// A String value holding a pool copy of `text` (never the null string).
Value copiedString(RequestContext &ctx, std::string_view text);

// URL-encoded fields, "name=value" separated by "&" (or "&amp;") or ";".
void decodeUrlEncoded(FormFields &fields, std::string_view input);
