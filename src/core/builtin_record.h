// A registered built-in function as the compiler and the interpreter see it.
#pragma once

#include <cstdint>

#include "core/idents.h"

struct RequestContext;
struct StackSlot;

// Called with the actual argument count (0..255) and the slot of the first
// argument; the result goes into that slot, which becomes the top of the
// evaluation stack.
using BuiltinHandler = void (*)(RequestContext &ctx, int count, StackSlot *args);

struct BuiltinRecord {
  Ident name;
  BuiltinHandler handler;
  std::uint16_t minArgs;
  std::uint16_t maxArgs;  // 65535: no upper bound
  // How each argument is passed, one letter per position: E a value, F a
  // field reference, L an assignable place; l picks the next letter for a
  // last argument and skips it otherwise; * repeats the letter before it.
  // The end of the string (and "") means plain values from there on.
  const char *paramKinds;
  BuiltinRecord *next;    // the previously registered record
};

// The registry's name for the record.
using Builtin = BuiltinRecord;
