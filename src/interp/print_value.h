// The default display of a value (`<? expr>`, the formats `html` and the
// database field value), and the state of the output sink that decides its
// escaping.
#pragma once

#include <cstdint>

#include "core/idents.h"
#include "core/value.h"

struct RequestContext;

// How strings are written: escaped for HTML, or as they are.
enum class DisplayMode : std::uint8_t { Raw = 1, Html = 2 };

// The output is being collected into a string (SQL text, an <assign> body,
// an include name).
bool collecting(const RequestContext &ctx);
// The output goes to a file.
bool toFile(const RequestContext &ctx);

// HTML, unless the output is being collected into a string or goes to a
// file: then raw.
DisplayMode printMode(const RequestContext &ctx);

// Integer "%i", Real "%f", Boolean "true"/"false", String through the HTML
// writer (escaped in HTML mode), Tuple as its table, Closure as its
// environment's table in red brackets, Null and Error nothing.
void printDefault(RequestContext &ctx, const Value &v, DisplayMode mode);

// Writes "%i" or "%f" of a number, as long as it comes out.
void writeNumber(RequestContext &ctx, const char *format, const Value &v);

// The current database column while a query runs its head or column
// section: its name and value (db/query_tags.h reads it).
