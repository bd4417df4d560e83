// The code generator: one pass over the syntax tree of a compilation unit
// (a page with its static includes, a dynamic include file, or computed
// text) that writes its instruction code, laid out as
//
//   main code ... END
//   procedures and classes, each body followed by its header
//   initialisation part: CLASS_INIT calls, then (slot mode) NAME_SLOT per slot, END
//
// with the position table mapping instructions back to the source.
#pragma once

#include <cstdint>

#include "codegen/code_unit.h"

struct RequestContext;
struct Node;

constexpr char kLoopIndexNotLocal[] = "Loop index must be a local variable";
constexpr char kLvalueExpected[] = "lvalue expected, i.e. as variable or tuple field where a value can be assigned to ";
constexpr char kIllegalParameterName[] = "Illegal parameter name";

// Compiles the statement list `tree` (as the parser returns it: the
// TKclassinit nodes first). In slot mode (nameMode false) the main code's
// local variables live in numbered slots; in name mode they are looked up
// by name in the frame the code runs in. Definitions whose source file
// number is not above `libraryFiles` belong to a library compiled before
// and are left out. Compile errors go to the message list; the fatal ones
// end the request.
CodeUnit *compileUnit(RequestContext &ctx, Node *tree, bool nameMode, std::uint16_t libraryFiles = 0);

// Names that are never given slots: ff, gl, se, page and the predefined
// server variables.
bool isGlobalName(Ident name);
