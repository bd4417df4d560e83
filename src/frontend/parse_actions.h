// Inside the parser: the value stack's records and the actions of the
// grammar's rules (grammar.y), which build the syntax tree. Not for use
// outside the parser's files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/definitions.h"
#include "frontend/scanner.h"
#include "frontend/syntax_tree.h"

struct RequestContext;

// One entry of the value stack: what a token or a reduced nonterminal
// stands for. For a nonterminal, attr.pos is the position of its first
// token; a list is node (first) and last.
struct ParseValue {
  TokenAttribute attr;
  Node *node;
  Node *last;
  ClassRecord *owner; // definitions: the class being compiled when they began
  Definition *head;   // a class made from a def head: that def, its constructor
};

struct Parser {
  RequestContext &ctx;
  // The stacks: one state and one value per entry, doubled when full.
  std::int16_t *states;
  ParseValue *values;
  std::size_t capacity;
  std::size_t depth;          // entries in use
  int token;                  // the lookahead; -1 when none has been read
  TokenAttribute attr;        // its attribute
  bool repairing;             // between an error and the next token shifted from the input
  Node *page;                 // the page's statements, once reduced
  Node *inits;                // the hoisted TKclassinit list
  Node *initsLast;
};

// ------------------------------------------------------------ lists

void startList(ParseValue &list);
void single(ParseValue &list, Node *node);      // a list of one node (none for null)
void appendNode(ParseValue &list, Node *node);  // null adds nothing
void appendList(ParseValue &list, const ParseValue &more);

// ------------------------------------------------------------ statements

Node *textStmt(const ParseValue &text);
Node *leafNode(Parser &P, NodeKind kind, const ParseValue &token);
Node *queryStmt(Parser &P, const ParseValue &start, const ParseValue &stmts, const ParseValue &sections);
Node *sectionNode(Parser &P, const ParseValue &section, const ParseValue &stmts);
Node *updateStmt(Parser &P, const ParseValue &start, const ParseValue &stmts);
Node *bodyStmt(Parser &P, NodeKind kind, const ParseValue &start, const ParseValue &stmts);
Node *mailStmt(Parser &P, const ParseValue &start, const ParseValue &args, const ParseValue &stmts);
Node *fieldStmt(Parser &P, const ParseValue &token);
Node *assignStmt(Parser &P, NodeKind kind, const ParseValue &start, const ParseValue &target, const ParseValue &stmts);
Node *whileStmt(Parser &P, const ParseValue &start, const ParseValue &cond, const ParseValue &stmts);
Node *forStmt(Parser &P, const ParseValue &start, const ParseValue &variable, const ParseValue &assign,
              const ParseValue &from, const ParseValue &to, const ParseValue &step, const ParseValue &stmts,
              const ParseValue &separator);
Node *foreachStmt(Parser &P, const ParseValue &start, const ParseValue &variable, const ParseValue &aggregate,
                  const ParseValue &stmts, const ParseValue &separator);
Node *ifStmt(Parser &P, const ParseValue &start, const ParseValue &cond, const ParseValue &thenStmts,
             const ParseValue &elseStmts);
Node *outputStmt(Parser &P, const ParseValue &start, const ParseValue &expr);
Node *formattedOutputStmt(Parser &P, const ParseValue &start, const ParseValue &expr, const ParseValue &format);
Node *exprStmt(Parser &P, NodeKind kind, const ParseValue &start, Node *expr);
Node *callenvStmt(Parser &P, const ParseValue &start, const ParseValue &object, const ParseValue &method,
                  const ParseValue &args, const ParseValue &stmts);
void flagTag(Parser &P, ParseValue &result, const ParseValue &tag, std::uint16_t flag);
Node *fixSideEffects(Parser &P, Node *expr);

// ------------------------------------------------------------ tag calls

Node *tagCall(Parser &P, const ParseValue &start, const ParseValue &args, const ParseValue &end);
void environmentCall(Parser &P, ParseValue &result, const ParseValue &start, const ParseValue &args,
                     const ParseValue &end, const ParseValue &stmts, const ParseValue &close);
Node *emptyEnvironmentCall(Parser &P, const ParseValue &start, const ParseValue &args, const ParseValue &end);

// ------------------------------------------------------------ definitions

void beginDefinition(Parser &P, ParseValue &result, NodeKind kind, const ParseValue &tag, const ParseValue &name);
void setParams(Parser &P, ParseValue &definition, const ParseValue &params);
void setBody(Parser &P, ParseValue &definition, const ParseValue &stmts);
void classFromDefinition(Parser &P, ParseValue &definition, const ParseValue &supers);
void beginClass(Parser &P, ParseValue &result, const ParseValue &tag, const ParseValue &name,
                const ParseValue &supers);
void endDefinition(Parser &P, ParseValue &result, const ParseValue &definition);
void endDefinitionClass(Parser &P, ParseValue &result, const ParseValue &definition);
void endClassBlock(Parser &P, ParseValue &result, const ParseValue &block, const ParseValue &end);
Node *superEntry(Parser &P, const ParseValue &name);
void prependParam(Parser &P, ParseValue &result, NodeKind kind, const ParseValue &start, Ident name,
                  Node *defaultValue, const ParseValue &rest);

// ------------------------------------------------------------ arguments and expressions

void prependArg(Parser &P, ParseValue &result, const ParseValue &start, Ident name, Node *value,
                const ParseValue &rest);
Ident itemName(Parser &P, const ParseValue &item);
Node *stringConstant(Parser &P, const ParseValue &text);
Node *constant(Parser &P, const ParseValue &token, Value value);
Node *nameExpr(Parser &P, const ParseValue &name);
Node *selectExpr(Parser &P, const ParseValue &value, const ParseValue &field);
Node *indexExpr(Parser &P, const ParseValue &value, const ParseValue &index);
Node *binary(Parser &P, std::uint16_t op, const ParseValue &left, const ParseValue &right);
Node *unary(Parser &P, std::uint16_t op, const ParseValue &opToken, const ParseValue &operand);
Node *assignExpr(Parser &P, const ParseValue &start, const ParseValue &target, const ParseValue &value);
Node *functionCall(Parser &P, const ParseValue &name, const ParseValue &args);
Node *methodCall(Parser &P, const ParseValue &object, const ParseValue &method, const ParseValue &args);
Node *indexCall(Parser &P, const ParseValue &value, const ParseValue &index, const ParseValue &args);
