// The component editor's built-ins: the editing group.
#pragma once

#include "builtins/registry.h"

extern const BuiltinEntry kEditingBuiltins[];
