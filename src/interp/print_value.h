// Printing values to the page: the default display of each type, and the
// named formats of `<? expr name>` by their codes.
#pragma once

#include <cstdint>

#include "interp/value.h"

struct RequestContext;

constexpr char kInvalidFormat[] = "Invalid format specification";

// How strings are written: escaped for HTML, or as they are.
enum class DisplayMode : std::uint8_t { Raw = 1, Html = 2 };

// Format codes of PRINT_FORMAT (the parser maps the format names to them).
enum class FormatCode : std::uint8_t {
  Html = 1,    // `html`: the default display, strings unescaped
  Default = 2, // the default display, strings escaped (never written by the parser)
  Quoted = 3,  // `quoted`
  Input = 4,   // `input`: refused
  Furl = 5,    // `furl`: the value's text URL-encoded in query mode
  Cdfn = 6,    // `cdfn`: refused
  Korvex = 7,  // `dbhtml`, `korvex`: a String run as page code
  Hstv = 8,    // `hstv`: host variable
};

// HTML, unless the output is being collected into a string or goes to a
// file: then raw.
DisplayMode printMode(const RequestContext &ctx);

// Integer "%i", Real "%f", Boolean "true"/"false", String through the HTML
// writer (escaped in HTML mode), Null and Error nothing.
void printDefault(RequestContext &ctx, const Value &v, DisplayMode mode);

// `<? v name>`: the value in the format of that code.
void printWithFormat(RequestContext &ctx, std::uint8_t code, const Value &v);
