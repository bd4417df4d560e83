// Tuples shown as HTML: a table of their fields, an inline list for small
// ones, an abbreviated link for deep ones. Shared and cyclic tuples are shown
// once; later references show the path under which they were first shown.
#pragma once

#include "frontend/idents.h"

struct RequestContext;
struct Tuple;
struct ClassHeader;

// Above this size estimate (plus ten per level) a tuple gets a table.
constexpr int kInlineLimit = 170;
// From this depth on, large tuples are shown in link form.
constexpr int kLinkDepth = 3;
// Entries of the path of the value being shown; deeper levels are shown but
// not added to the path.
constexpr int kPathEntries = 20;
// A path entry for the positional field i is this plus i.
constexpr int kPositionalEntry = 16000;

// The spelling of a class's name; the calls subsystem installs it when its
// class records exist. Without one a class shows without a name.
using ClassNameReader = const char *(*)(RequestContext &ctx, const ClassHeader *cls);
void setClassNameReader(ClassNameReader reader);

// Prints a tuple as a table (or inline) under `name` (`this` when none).
// No tuple is changed.
void printTupleTable(RequestContext &ctx, Tuple *tuple, Ident name);
