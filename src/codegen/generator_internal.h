// The generator's state and the recursive generation functions shared by
// its files: statements (generator.cpp), expressions, places and calls
// (gen_expressions.cpp), procedures and classes (gen_definitions.cpp).
#pragma once

#include <cstdint>
#include <unordered_map>

#include "codegen/code_writer.h"
#include "core/value.h"
#include "frontend/syntax_tree.h"

struct Generator {
  Generator(RequestContext &c, CodeUnit &u) : ctx(c), unit(u), slotTable(nullValue()) {}

  RequestContext &ctx;
  CodeUnit &unit;
  Value slotTable;            // Tuple: the slot names of the code being compiled; Null: name mode
  std::uint32_t loopExit = 0; // the jump that leaves the innermost loop; 0 outside loops
  Position statementPos = kNoPosition; // jump overflows are reported here
  std::uint16_t libraryFiles = 0;      // definitions from files up to this number are not compiled
  DefinitionChain chain;               // where the next header is linked
  // Headers written, by the definition or class record they come from.
  std::unordered_map<const Node *, std::uint32_t> headers;
  // Offsets of the tag calls, for the initialisation part.
  std::unordered_map<const Node *, std::uint32_t> tagCalls;
};

// A node as the record of its kind.
template <class T> const T &as(const Node *node) { return *reinterpret_cast<const T *>(node); }

// Records that the code written next comes from `node`.
void markPosition(Generator &g, const Node *node);
[[noreturn]] void invalidKind(Generator &g, const char *format, const Node *node);

// The slot of a local variable in slot mode, added when new; -1 for a
// global name or in name mode (the name is then used).
int slotOf(Generator &g, Ident name);

void genStatements(Generator &g, const Node *list);
// A body run by its own interpreter call: a <break> inside cannot leave a
// loop around it.
void genBody(Generator &g, const Node *list);

void genExpr(Generator &g, const Node *node);
void genPlace(Generator &g, const Node *node);
// The place of a local variable.
void genNamePlace(Generator &g, Ident name);
// A call layout with its arguments and, when `hasBody`, the environment
// body. Returns the offset of the call instruction.
std::uint32_t genCallLayout(Generator &g, Op op, Ident name, const Node *args, bool hasBody, const Node *body,
                            Position pos);

// Procedures and classes found in a statement list (and in the bodies
// nested in it), at the current chain level.
void genDefinitionsIn(Generator &g, const Node *list);
