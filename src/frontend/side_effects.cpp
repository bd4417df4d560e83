#include "frontend/side_effects.h"

#include <algorithm>
#include <vector>

#include "core/context.h"
#include "core/messages.h"
#include "core/pool.h"
#include "frontend/syntax_tree.h"

namespace {

// Compound operands are wrapped for any side effect after them, names only
// for an assignment; constants, calls and the value words never.
bool wrappable(const Node *operand, int laterLevel) {
  switch (operand->kind) {
  case TKexprshort:
  case TKexprbin:
  case TKexprun:
  case TKassignexpr:
  case TKindex:
  case TKselect: return laterLevel >= kCallSideEffect;
  case TKName: return laterLevel >= kAssignSideEffect;
  default: return false;
  }
}

void wrapIf(RequestContext &ctx, Node *&operand, int laterLevel) {
  if (!operand || !wrappable(operand, laterLevel)) return;
  auto *wrapper = newNode<EvalFirstNode>(ctx, TKevalfirst, operand->pos);
  wrapper->expr = operand;
  operand = &wrapper->header;
}

int fix(RequestContext &ctx, Node *&expr);

// The two operands in evaluation order.
int fixPair(RequestContext &ctx, Node *&first, Node *&second) {
  int a = fix(ctx, first);
  int b = fix(ctx, second);
  // For a + (a = 2) level 2 wraps the name on the left. For a + f() level 1 leaves the name alone,
  // while in a[1] + f() the indexed value is wrapped.
  if (b > kNoSideEffect) wrapIf(ctx, first, b);
  return std::max(a, b);
}

int fixArgs(RequestContext &ctx, Node *args) {
  std::vector<Node **> values;
  std::vector<int> levels;
  for (Node *a = args; a; a = a->next) {
    auto *arg = reinterpret_cast<ArgNode *>(a);
    values.push_back(&arg->value);
    levels.push_back(fix(ctx, arg->value));
  }
  int later = kNoSideEffect;
  // Runs backwards so that later holds the highest level among the arguments after this one. For
  // x, y + 1, f(), z = 3 the levels are 0, 0, 1, 2: y + 1 and x are wrapped, the call is not.
  for (std::size_t i = values.size(); i-- > 0;) {
    if (later > kNoSideEffect) wrapIf(ctx, *values[i], later);
    later = std::max(later, levels[i]);
  }
  return later;
}

// The operands before an argument list are wrapped when an argument has a side effect.
int fixCall(RequestContext &ctx, Node *&a, Node *&b, Node *args) {
  int level = b ? fixPair(ctx, a, b) : fix(ctx, a);
  int argLevel = fixArgs(ctx, args);
  if (argLevel > kNoSideEffect) {
    // An operand that fixPair has already wrapped is now a TKevalfirst, which wrappable turns
    // down, so it does not get a second wrapper.
    wrapIf(ctx, a, argLevel);
    if (b) wrapIf(ctx, b, argLevel);
  }
  return std::max({level, argLevel, static_cast<int>(kCallSideEffect)});
}

int fix(RequestContext &ctx, Node *&expr) {
  if (!expr) return kNoSideEffect;
  checkStackDepth(ctx);
  Node *n = expr;
  switch (n->kind) {
  case TKName:
  case TKconst:
  case TKthis:
  case TKparent:
  case TKcreator:
  case TKdefbodyval:
  case TKparamsval: return kNoSideEffect;
  case TKevalfirst: return fix(ctx, reinterpret_cast<EvalFirstNode *>(n)->expr);
  case TKexprbin:
  case TKexprshort: {
    auto *b = reinterpret_cast<BinaryNode *>(n);
    return fixPair(ctx, b->left, b->right);
  }
  case TKexprun: return fix(ctx, reinterpret_cast<UnaryNode *>(n)->operand);
  case TKassignexpr: {
    // The value is computed before the place: the target is never wrapped.
    auto *a = reinterpret_cast<AssignExprNode *>(n);
    // Both levels are dropped because an assignment already has the highest one; the calls are
    // made for the wrapping inside each side.
    fix(ctx, a->target);
    fix(ctx, a->value);
    return kAssignSideEffect;
  }
  case TKindex: {
    auto *i = reinterpret_cast<IndexNode *>(n);
    return fixPair(ctx, i->value, i->index);
  }
  case TKselect: return fix(ctx, reinterpret_cast<SelectNode *>(n)->value);
  case TKcall: return std::max(fixArgs(ctx, reinterpret_cast<CallNode *>(n)->args), static_cast<int>(kCallSideEffect));
  case TKmethodcall: {
    auto *m = reinterpret_cast<MethodCallNode *>(n);
    Node *none = nullptr;
    return fixCall(ctx, m->object, none, m->args);
  }
  case TKindexcall: {
    auto *c = reinterpret_cast<IndexCallNode *>(n);
    return fixCall(ctx, c->value, c->index, c->args);
  }
  default:
    addTextMessageWithInfo(ctx, kFixSideEffectsInternalError, MessageClass::Fatal, n->pos, InfoClass::Text,
                           nodeKindName(n->kind));
    return kNoSideEffect;
  }
}

} // namespace

// The walk replaces operands below the root but not the root itself, so the pointer returned is
// the one passed in, null included.
Node *fixSideEffects(RequestContext &ctx, Node *expr) {
  fix(ctx, expr);
  return expr;
}

int fixArguments(RequestContext &ctx, Node *args) { return fixArgs(ctx, args); }

void fixOperandBefore(RequestContext &ctx, Node *&first, int laterLevel) {
  if (laterLevel > kNoSideEffect) wrapIf(ctx, first, laterLevel);
}

int sideEffectLevel(RequestContext &ctx, Node *&expr) { return fix(ctx, expr); }
