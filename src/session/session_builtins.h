// The families of the session layer: the session group (with and without
// the leading underscore), _sessionsetthis, and the class built-ins that
// name classes as session files do.
#pragma once

#include "builtins/registry.h"

extern const BuiltinEntry kClassBuiltins[];         // class_builtins.cpp
extern const BuiltinEntry kSessionObjectBuiltins[]; // session_builtins.cpp: _sessionsetthis
extern const BuiltinEntry kSessionBuiltins[];       // session_builtins.cpp: the session group
extern const BuiltinEntry kCsrfBuiltins[];          // csrf_builtins.cpp: csrf_token, csrf_valid
