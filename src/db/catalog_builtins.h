// The catalog built-ins (_dbtables, _dbcolumns, ...): a family of the
// general group.
#pragma once

#include "builtins/registry.h"

extern const BuiltinEntry kDatabaseBuiltins[];
