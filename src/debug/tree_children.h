// The children of a syntax tree node in source order, for the walks of the
// source renderer: lists are passed as their first node, single expressions
// as themselves. Definitions, classes, user calls and hoisted class
// initialisers are left to the caller.
#pragma once

#include "frontend/definitions.h"
#include "frontend/syntax_tree.h"

// Hands a node's direct children to a visitor in source order and goes no deeper itself; recursion
// is up to the visitor. The node's kind picks the struct it is read as, and a child comes with a
// ChildKind saying whether it heads a list, whose further nodes the visitor must follow, or stands
// alone. Child pointers are passed on unchecked, so a visitor must be ready for null wherever a
// node can lack a part.
enum class ChildKind { List, Single };

// Calls visit(node, ChildKind) for each child; false for a kind it does not
// know.
template <class F> bool forEachChild(Node *n, F visit) {
  // Both helpers drop the result of visit, so a visitor cannot stop the walk early; it has to
  // remember such a wish itself.
  auto list = [&](Node *c) { visit(c, ChildKind::List); };
  auto one = [&](Node *c) { visit(c, ChildKind::Single); };
  switch (n->kind) {
  // Nothing to visit here: true without a call still tells the caller that the kind is known.
  case TKnone: case TKtext: case TKfield: case TKfname: case TKName: case TKthis: case TKparent: case TKconst:
  case TKcreator: case TKdefbodyval: case TKparamsval: case TKtablemark: case TKtableendmark: case TKbreak:
  case TKcompiledsuper: case TKsuper: return true;
  // All of these are read through BodyNode. A kind added to the group must share that layout,
  // since reinterpret_cast checks nothing.
  case TKupdate: case TKshell: case TKinclude: case TKstamp: case TKdatabase: case TKhead: case TKbody:
  case TKrowbegin: case TKrowend: case TKcolumn: case TKfoot: case TKempty: case TKsep: case TKtop: case TKrow:
    list(reinterpret_cast<BodyNode *>(n)->stmts);
    return true;
  case TKquery: {
    auto *q = reinterpret_cast<QueryNode *>(n);
    list(q->stmts);
    list(q->sections);
    return true;
  }
  case TKifbool: {
    auto *i = reinterpret_cast<IfNode *>(n);
    one(i->condition), list(i->thenStmts), list(i->elseStmts);
    return true;
  }
  case TKwhile: {
    auto *w = reinterpret_cast<WhileNode *>(n);
    one(w->condition), list(w->stmts);
    return true;
  }
  case TKmail: {
    auto *m = reinterpret_cast<MailNode *>(n);
    list(m->args), list(m->stmts);
    return true;
  }
  case TKfor: {
    auto *f = reinterpret_cast<ForNode *>(n);
    // The comma operator runs left to right, so the order written here is the order visited.
    one(f->start), one(f->end), one(f->step), list(f->stmts), list(f->separator);
    return true;
  }
  case TKforeach: {
    auto *f = reinterpret_cast<ForeachNode *>(n);
    one(f->variable), one(f->aggregate), list(f->stmts), list(f->separator);
    return true;
  }
  case TKassign: case TKwritefile: case TKwritefilemode: {
    auto *a = reinterpret_cast<AssignNode *>(n);
    one(a->target), list(a->stmts);
    return true;
  }
  case TKexprshort: case TKexprbin: {
    auto *b = reinterpret_cast<BinaryNode *>(n);
    one(b->left), one(b->right);
    return true;
  }
  case TKexprun: one(reinterpret_cast<UnaryNode *>(n)->operand); return true;
  case TKassignexpr: {
    auto *a = reinterpret_cast<AssignExprNode *>(n);
    one(a->target), one(a->value);
    return true;
  }
  case TKoutputfmt: one(reinterpret_cast<OutputFmtNode *>(n)->expr); return true;
  case TKcall: list(reinterpret_cast<CallNode *>(n)->args); return true;
  case TKindex: {
    auto *i = reinterpret_cast<IndexNode *>(n);
    one(i->value), one(i->index);
    return true;
  }
  case TKevalfirst: one(reinterpret_cast<EvalFirstNode *>(n)->expr); return true;
  case TKoutputexpr: {
    auto *o = reinterpret_cast<OutputExprNode *>(n);
    one(o->expr), one(o->format);
    return true;
  }
  case TKmethodcall: {
    auto *m = reinterpret_cast<MethodCallNode *>(n);
    one(m->object), list(m->args);
    return true;
  }
  case TKcallenv: {
    auto *c = reinterpret_cast<CallEnvNode *>(n);
    one(c->object), list(c->args), list(c->stmts);
    return true;
  }
  case TKoutput: case TKdefbody: case TKreturn: one(reinterpret_cast<ExprNode *>(n)->expr); return true;
  case TKindexcall: {
    auto *i = reinterpret_cast<IndexCallNode *>(n);
    one(i->value), one(i->index), list(i->args);
    return true;
  }
  case TKselect: one(reinterpret_cast<SelectNode *>(n)->value); return true;
  case TKarg: case TKoutparam: case TKidparam: case TKellipsis: case TKtupleparam:
    one(reinterpret_cast<ArgNode *>(n)->value);
    return true;
  // No child has been visited when this is returned; a caller that ignores the result passes over
  // the whole subtree.
  default: return false;
  }
}
