// Where in a page the editor's cursor stands, for completion and signature
// help: read from the text as it is being typed, which the compiler may not
// accept yet. A tag and <? ... > end at their first > outside a string, as
// the scanner ends them; a user tag's attribute values are expressions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class EditPlace {
  Text,       // page text, or an HTML tag
  TagName,    // after < and the part of a name typed
  Attribute,  // where a user tag's next attribute name goes
  Expression, // in <? ... >, a language tag's expressions or a user tag's attribute value
  Field,      // after a name and a dot: gl.|
  Quiet,      // in a string, a comment or a tag that takes no expressions
};

// f( or x.m( open before the cursor.
struct OpenCall {
  std::string function;
  int argument = 0; // the commas before the cursor, inside the call's own parentheses
};

struct EditContext {
  EditPlace place = EditPlace::Text;
  std::string word;                    // the part of a name before the cursor
  std::string tag;                     // the tag the cursor is in: "greet", "if", "?" for <?
  std::string owner;                   // Field: the name before the dot
  std::vector<std::string> attributes; // a user tag's attributes named before the cursor
  std::string attribute;               // the one whose value the cursor is in, "" outside one
  std::optional<OpenCall> call;        // the innermost call around the cursor
};

// The context at byte `offset` of `text`; `isUserTag` tells a def's,
// environment's or class's name from an HTML tag's.
EditContext editContextAt(std::string_view text, std::size_t offset,
                          const std::function<bool(std::string_view)> &isUserTag);
