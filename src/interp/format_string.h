// `<? expr fmt>`: a value printed under a format string (see format_spec.h
// for the letters).
#pragma once

#include "core/idents.h"
#include "core/value.h"

struct Machine;

constexpr char kFormatNotString[] = "Format must be of type string";
constexpr char kUndefinedFieldOrVariable[] = "Undefined Field or Variable Name";

// Prints `v`, whose variable or field name is `name` (kNoIdent for none),
// under the format `format`, which must be a String.
void printFormatted(Machine &m, const Value &v, Ident name, const Value &format);
