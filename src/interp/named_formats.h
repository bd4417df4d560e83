// `<? expr name>`: the value in one of the predefined formats, by the code
// the parser gave the format name.
#pragma once

#include <cstdint>

#include "interp/print_value.h"

struct Machine;

constexpr char kInvalidFormat[] = "Invalid format specification";
constexpr char kHostVariableOutside[] = "\"Qh\" or hstv format specification must be used inside a dbupdate";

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

// `<? v name>`: the value in the format of that code.
void printWithFormat(Machine &m, std::uint8_t code, const Value &v);

// While the output is collected: the value's text as an SQL literal.
// Otherwise: the default display (raw into a file, else in `mode`) between
// double quotes.
void printQuoted(RequestContext &ctx, const Value &v, DisplayMode mode);

// `hstv`: inside a database tag the value becomes the next host variable and
// "?" is written in its place; elsewhere it is quoted in raw mode.
void printHostVariable(Machine &m, const Value &v);
