// The disassembler: a unit's instructions as text, one line each, with
// offsets, operands, identifier names and source positions. The debugging
// aid for the generator, the interpreter and icode files.
#pragma once

#include <cstdint>
#include <string>

struct RequestContext;
struct CodeUnit;

struct DisassemblyOptions {
  bool identNumbers = true; // names as spelling#number; off: the spelling alone
  bool positions = true;    // "; file line:column" where an instruction has a position entry
};

// A summary line of the unit, then one line per instruction:
//   offset  NAME  operands  [; file line:column]
// Jumps, skips and body ends show the offset they lead to. Alignment fill is
// not shown. At a byte that is no instruction the listing ends with a line
// saying so, so damaged code can be looked at too.
std::string disassemble(RequestContext &ctx, CodeUnit &unit, const DisassemblyOptions &options = {});
