// The format strings of `<? expr fmt>`: lead text, then after a '%' the
// letters that choose the output mode, the conversion and the treatment of
// Null and names ("%-10.2H", ", %A", "%nU", "%NVQ").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct RequestContext;

constexpr char kFieldSizeOutOfBounds[] = "Field size out of bounds";

enum class OutputMode : std::uint8_t {
  Html,       // H: HTML text
  Url,        // U: URL-encoded text
  Quoted,     // P: HTML text in double quotes
  Raw,        // A: text as it is
  JavaScript, // J: a JavaScript string literal
  Sql,        // Q: the quoted value (an SQL literal while collecting)
  Cell,       // T: a table cell
  Input,      // F: an input field
  CellInput,  // T and F: a table cell holding an input field
};

struct FormatSpec {
  std::string_view lead;    // text before the '%'; empty when none
  std::string flags;        // printf flags as given: any of "#+ -0"
  int precision = -1;       // -1: none
  OutputMode mode = OutputMode::Html;
  int width = -1;           // -1: none
  bool leftJustify = false; // '-'
  bool urlQuery = true;     // off by "UF"
  bool undefinedAsNull = false; // D
  bool printName = false;       // n (and NV)
  bool namesOnly = false;       // NV
  char nullLetter = 0;          // the letter after N; 0 for the mode's default
  bool hidden = false;          // h
  bool list = false;            // t
  char realLetter = 'f';
  char integerLetter = 'i';
};

// Reads a format text; a width or precision beyond half of the request's
// remaining memory budget is "Field size out of bounds".
FormatSpec parseFormat(RequestContext &ctx, std::string_view text);
