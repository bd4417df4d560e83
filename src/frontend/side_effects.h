// Side-effect fixing: before an expression becomes part of a statement, every
// operand that a later operand's side effect could change is wrapped in a
// TKevalfirst node, so that the code computes its value first.
#pragma once

struct RequestContext;
struct Node;

// Side-effect levels of an expression.
enum SideEffect : int {
  kNoSideEffect = 0,
  kCallSideEffect = 1,   // contains a call (function, method, tag or indexed call)
  kAssignSideEffect = 2, // contains an assignment
};

constexpr char kFixSideEffectsInternalError[] = "FixSideEffectsRec: Internal error: not a valid tag:";

// Walks the expression (null is allowed) and returns it, wrapped operands
// included. Fixing an expression twice changes nothing the second time.
Node *fixSideEffects(RequestContext &ctx, Node *expr);
// The same for an argument list (TKarg nodes) standing on its own, as in a
// tag call: earlier argument values are wrapped when a later one has a side
// effect. Returns the list's level.
int fixArguments(RequestContext &ctx, Node *args);
// `first` is computed before `later` (the object of <callenv>, the value of
// <? value format>): wraps it when `later` has a side effect.
void fixOperandBefore(RequestContext &ctx, Node *&first, int laterLevel);
int sideEffectLevel(RequestContext &ctx, Node *&expr);
