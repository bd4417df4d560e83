// Configurations as tuples, and the readini/writeini operations that let
// administration pages read and rewrite korvex.ini files.
#pragma once

#include <string_view>

#include "core/value.h"

struct Configuration;
struct RequestContext;

// Adds one field per set option, named with the option's canonical name:
// Strings for texts, Booleans for switches, Integers for numbers, and the
// isolation level as its word.
void configurationAsTuple(RequestContext &ctx, const Configuration &config, Tuple *tuple);

// The korvex.ini of the directory of `path` as a tuple: the common section's
// options, one tuple per named section, and `_config_file`.
Value readIni(RequestContext &ctx, std::string_view path);

// Rewrites the file named by the tuple's `_config_file.file` from the tuple.
void writeIni(RequestContext &ctx, const Value &config);
