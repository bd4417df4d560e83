// JSON text and page values. An object is a tuple of named fields in the
// document's order, an array a tuple of unnamed fields; numbers that fit an
// Integer are Integers, other numbers Reals; true and false Booleans, null
// Null. Strings are UTF-8 both ways.
#pragma once

#include <string>
#include <string_view>

#include "core/value.h"

struct RequestContext;

// Deeper nesting is refused on both ways, so that neither a hostile text
// nor a tuple that holds itself runs the machine stack out.
constexpr int kJsonDepthLimit = 512;

// The value of a JSON text, marked temporary; or why the text is not JSON,
// with its line and column ("syntax error at line 2, column 7: ..."), as
// HTML for a message.
struct JsonDecoding {
  Value value;
  std::string error; // empty when the text decoded
};
JsonDecoding decodeJson(RequestContext &ctx, std::string_view text);

// The compact JSON text of a value, the same text for the same value; or
// why it cannot be written, naming the place in the value ("$.user.name"),
// as HTML for a message.
struct JsonEncoding {
  std::string text;
  std::string error; // empty when the value encoded
};
JsonEncoding encodeJson(RequestContext &ctx, const Value &v);
