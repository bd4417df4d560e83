// The group tables of this layer's built-in families, each ended by an entry
// named "". The families of the layers above are declared beside them
// (db/catalog_builtins.h, session/session_builtins.h,
// debug/compedit_builtins.h).
#pragma once

#include <string_view>

#include "builtins/registry.h"

extern const BuiltinEntry kStringBuiltins[];     // string_builtins.cpp, string_search.cpp
extern const BuiltinEntry kConversionBuiltins[]; // conversion_builtins.cpp
extern const BuiltinEntry kTupleBuiltins[];      // tuple_builtins.cpp
extern const BuiltinEntry kFieldBuiltins[];      // field_builtins.cpp
extern const BuiltinEntry kIncludeBuiltins[];    // include_builtins.cpp
extern const BuiltinEntry kTimeBuiltins[];       // time_builtins.cpp
extern const BuiltinEntry kCryptBuiltins[];      // ticket_builtins.cpp
extern const BuiltinEntry kTicketBuiltins[];     // ticket_builtins.cpp: the ticket and digest group
extern const BuiltinEntry kFileBuiltins[];       // file_builtins.cpp
extern const BuiltinEntry kConfigBuiltins[];     // config_builtins.cpp
extern const BuiltinEntry kHttpBuiltins[];       // http_builtins.cpp
extern const BuiltinEntry kSystemBuiltins[];     // system_builtins.cpp
extern const BuiltinEntry kTokenBuiltins[];      // conversion_builtins.cpp: random_token
extern const BuiltinEntry kNumberBuiltins[];     // number_builtins.cpp: sqrt and the bit operations
extern const BuiltinEntry kJsonBuiltins[];       // json_builtins.cpp
extern const BuiltinEntry kUnicodeBuiltins[];    // unicode_builtins.cpp
extern const BuiltinEntry kRegexBuiltins[];      // regex_builtins.cpp: re_match, re_match_all, re_replace, re_split
extern const BuiltinEntry kPasswordBuiltins[];   // password_builtins.cpp: password_hash, password_verify
extern const BuiltinEntry kHttpRequestBuiltins[]; // http_request.cpp: http_request

// Whether the built-in `name` sets a part of the response head (a field, the
// redirect, the empty document): in vain once the head is sent.
bool setsResponseHead(std::string_view name);
