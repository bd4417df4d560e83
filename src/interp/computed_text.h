// Page code that was not part of the running unit: computed text (a String
// printed with the format `korvex` or `dbhtml`) and dynamic includes (an
// <include> whose file name the page computes, run from its preprocessed
// icode file). Both run in the current frame, so they see and set the
// locals of the code that runs them.
#pragma once

#include <string>

struct RequestContext;
struct CodeUnit;
struct Machine;
struct Value;

constexpr char kComputedSyntaxErrors[] = "Syntax Errors in computed korvex";

// Compiles `text` in name mode and runs its main code in the current frame
// with `hostVars`. Syntax errors give a page listing them and end the
// request with kComputedSyntaxErrors at the running output instruction.
void interpretString(RequestContext &ctx, const Value &text, const Value &hostVars);
