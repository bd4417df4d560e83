#include "frontend/tree_printer.h"

#include <cstdio>

#include "core/context.h"
#include "frontend/definitions.h"
#include "frontend/syntax_tree.h"

namespace {

// An aggregate that holds a reference to the context, so it must not outlive it. Output is only
// appended, apart from the pop_back() calls that reopen a form.
struct Printer {
  const RequestContext &ctx;
  std::string out;

  void name(Ident id) {
    const char *text = identText(ctx, id);
    // An id without text still prints something, so the fields after it keep their places.
    out += text ? text : "#0";
  }

  // Driven by the length, not by a terminator, so zero bytes are copied like others. The four
  // bytes a, ", b, newline come out as the six characters a\"b\n.
  void bytes(const char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      char c = p[i];
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c == '"' || c == '\\') (out += '\\') += c;
      else out += c;
    }
  }

  void list(const Node *n) {
    out += '[';
    for (const Node *m = n; m; m = m->next) {
      // Comparing with the head puts a space before each sibling but the first. A null list prints
      // as [].
      if (m != n) out += ' ';
      node(m);
    }
    out += ']';
  }

  // Some callers pass the word with its trailing space ("class "), others call space() themselves,
  // as operatorText() returns bare operators.
  void open(const char *word) { (out += '(') += word; }
  void space() { out += ' '; }
  void close() { out += ')'; }

  void constant(const Value &v) {
    char number[64];
    switch (v.type) {
    case ValueType::Integer: out += std::to_string(v.integer); break;
    case ValueType::Real:
      // %g keeps six significant digits, so 3.14159265 prints as 3.14159. Reals that differ only
      // beyond that look alike.
      std::snprintf(number, sizeof number, "%g", v.real);
      out += number;
      // The search starts where this number begins, so a dot or an e in earlier output doesn't
      // count. Real 2 becomes "2.0" and stays distinct from Integer 2, while 0.5 and 1e+20 are
      // left alone.
      if (out.find_first_of(".e", out.size() - std::string(number).size()) == std::string::npos) out += ".0";
      break;
    case ValueType::String:
      out += '\'';
      bytes(v.bytes, v.length);
      out += '\'';
      break;
    case ValueType::Boolean: out += v.integer ? "true" : "false"; break;
    case ValueType::Null: out += "null"; break;
    case ValueType::Tuple: out += "emptytuple"; break;
    default: out += "?"; break;
    }
  }

  static const char *operatorText(unsigned op) {
    switch (op) {
    case kOpNot: return "!";
    case kOpNotEqual: return "!=";
    case kOpModulo: return "%";
    case kOpTimes: return "*";
    case kOpPlus: return "+";
    case kOpComma: return ",";
    case kOpMinus: return "-";
    case kOpDivide: return "/";
    case kOpLess: return "<";
    case kOpGreater: return ">";
    // Spelled as a word so that unary minus, (neg x), can't be mistaken for the subtraction sign.
    case kOpNegate: return "neg";
    case kOpEqual: return "==";
    case kOpGreaterEqual: return ">=";
    case kOpLessEqual: return "<=";
    case kOpAnd: return "&&";
    case kOpOr: return "||";
    default: return "?";
    }
  }

  // The name of a kind without its TK.
  void kindWord(const Node *n) {
    // Leaves the parenthesis open; the caller adds the fields and then calls close().
    out += '(';
    out += nodeKindName(n->kind) + 2;
    // User calls carry their variant in the kind, so the number is added to tell, for example, a
    // method call (122) from a global one (120).
    if (isUserCall(n->kind)) out += std::to_string(n->kind);
  }

  void param(const ArgNode *a) {
    switch (a->header.kind) {
    case TKoutparam: out += '*'; break;
    case TKidparam: out += "**"; break;
    case TKtupleparam: out += '@'; break;
    // Returns at once: an ellipsis prints neither a name nor a default.
    case TKellipsis: out += "..."; return;
    default: break;
    }
    name(a->name);
    if (a->value) {
      out += '=';
      node(a->value);
    }
  }

  void definition(const Definition *d) {
    kindWord(&d->header);
    space();
    name(d->name);
    out += " [";
    for (const Node *p = d->params; p; p = p->next) {
      if (p != d->params) out += ' ';
      // Uses param() instead of list(), which would go through node(). A plain parameter without a
      // default thus prints as x, where node() would print a TKarg without a value as x=-.
      param(reinterpret_cast<const ArgNode *>(p));
    }
    out += "] ";
    list(d->body);
    if (d->flags) out += " flags=" + std::to_string(d->flags);
    close();
  }

  void classRecord(const ClassRecord *c) {
    open("class ");
    name(c->name);
    if (c->globalName != c->name) {
      out += " global=";
      name(c->globalName);
    }
    space();
    // The test avoids taking a member's address through a null pointer; a class without supers
    // prints [].
    list(c->supers ? &c->supers->header : nullptr);
    space();
    list(c->methods);
    if (c->constructor) {
      out += " constructor=";
      definition(c->constructor);
    }
    if (c->init) out += " init";
    if (c->idParam) out += " id=" + std::to_string(c->idParamIndex);
    close();
  }

  void userCall(const UserCallNode *c) {
    kindWord(&c->header);
    space();
    name(c->name);
    space();
    list(c->args);
    // Keeps an environment with an empty body, "[] close0", apart from a call without one. The
    // digit is a CloseVariant, so close3 means the end of the input closed it.
    if (c->hasBody) {
      space();
      list(c->body);
      out += " close" + std::to_string(c->closeVariant);
    }
    if (c->classRecord) {
      out += " class=";
      // The record may be a class or a definition, and its kind decides the cast. Only the name is
      // printed: expanding the record here could recurse without end when a method uses its own
      // class.
      name(c->classRecord->kind == TKclass ? reinterpret_cast<const ClassRecord *>(c->classRecord)->name
                                           : reinterpret_cast<const Definition *>(c->classRecord)->name);
    }
    close();
  }

  void query(const QueryNode *q) {
    // Indexed by slot number, so order and length must agree with the slots of QueryNode and
    // kQuerySlots.
    static const char *const kSlotNames[] = {"top", "head", "body", "rowbegin", "column",
                                             "rowend", "foot", "sep", "empty"};
    open("query ");
    name(q->name);
    space();
    list(q->stmts);
    for (int i = 0; i < kQuerySlots; ++i)
      if (q->slots[i]) {
        out += ' ';
        out += kSlotNames[i];
        out += '=';
        list(q->slots[i]);
      }
    // Sections are only counted; their contents don't appear in the output.
    int sections = 0;
    for (const Node *s = q->sections; s; s = s->next) ++sections;
    out += " sections=" + std::to_string(sections);
    close();
  }

  void exprStatement(const Node *n, const Node *expr) {
    kindWord(n);
    // A missing expression is left out entirely, giving (return) and not (return -).
    if (expr) {
      space();
      node(expr);
    }
    close();
  }

  // Prints the kind followed by its parts from left to right, an order the comma fold guarantees.
  // A null part prints as "-", so the later ones keep their positions.
  template <class... Parts> void form(const Node *n, const Parts *...parts) {
    kindWord(n);
    ((space(), node(parts)), ...);
    close();
  }

  void node(const Node *n) {
    if (!n) {
      out += "-";
      return;
    }
    // The casts below rely on kind naming the real struct and on each struct starting with its
    // Node header.
    switch (n->kind) {
    case TKtext: {
      auto *t = reinterpret_cast<const TextNode *>(n);
      out += '"';
      bytes(t->text, t->length);
      out += '"';
      return;
    }
    case TKName: name(reinterpret_cast<const NameNode *>(n)->name); return;
    case TKconst: constant(reinterpret_cast<const ConstNode *>(n)->value); return;
    case TKthis: out += "this"; return;
    case TKparent: out += "parent"; return;
    case TKcreator: out += "creator"; return;
    case TKdefbodyval: out += "defbody"; return;
    case TKexprbin:
    case TKexprshort: {
      auto *b = reinterpret_cast<const BinaryNode *>(n);
      // Operators come first, so 1 + 2 * 3 prints as (+ 1 (* 2 3)) and grouping needs no
      // precedence rules.
      open(operatorText(b->op));
      space();
      node(b->left);
      space();
      node(b->right);
      close();
      return;
    }
    case TKexprun: {
      auto *u = reinterpret_cast<const UnaryNode *>(n);
      open(operatorText(u->op));
      space();
      node(u->operand);
      close();
      return;
    }
    case TKassignexpr: {
      auto *a = reinterpret_cast<const AssignExprNode *>(n);
      open("= ");
      node(a->target);
      space();
      node(a->value);
      close();
      return;
    }
    case TKselect: {
      auto *s = reinterpret_cast<const SelectNode *>(n);
      open(". ");
      node(s->value);
      space();
      name(s->field);
      close();
      return;
    }
    case TKindex: {
      auto *i = reinterpret_cast<const IndexNode *>(n);
      form(n, i->value, i->index);
      return;
    }
    case TKevalfirst: form(n, reinterpret_cast<const EvalFirstNode *>(n)->expr); return;
    case TKcall: {
      auto *c = reinterpret_cast<const CallNode *>(n);
      open(c->builtin ? "builtin " : "call ");
      name(c->function);
      space();
      list(c->args);
      close();
      return;
    }
    case TKmethodcall: {
      auto *m = reinterpret_cast<const MethodCallNode *>(n);
      open("method ");
      name(m->method);
      space();
      node(m->object);
      space();
      list(m->args);
      close();
      return;
    }
    case TKindexcall: {
      auto *c = reinterpret_cast<const IndexCallNode *>(n);
      open("indexcall ");
      node(c->value);
      space();
      node(c->index);
      space();
      list(c->args);
      close();
      return;
    }
    case TKarg: {
      auto *a = reinterpret_cast<const ArgNode *>(n);
      // A positional argument prints as its value alone, a named one as x=3.
      if (a->name) {
        name(a->name);
        out += '=';
      }
      node(a->value);
      return;
    }
    case TKoutparam:
    case TKidparam:
    case TKellipsis:
    case TKtupleparam: param(reinterpret_cast<const ArgNode *>(n)); return;
    case TKfield:
    case TKfname:
    case TKbreak:
    case TKtablemark:
    case TKtableendmark:
    case TKparamsval: kindWord(n); close(); return;
    case TKupdate:
    case TKstamp:
    case TKdatabase:
    case TKshell:
    case TKinclude:
    case TKhead:
    case TKbody:
    case TKrowbegin:
    case TKrowend:
    case TKcolumn:
    case TKfoot:
    case TKempty:
    case TKsep:
    case TKtop:
    case TKrow:
      kindWord(n);
      space();
      list(reinterpret_cast<const BodyNode *>(n)->stmts);
      close();
      return;
    case TKquery: query(reinterpret_cast<const QueryNode *>(n)); return;
    case TKifbool: {
      auto *i = reinterpret_cast<const IfNode *>(n);
      kindWord(n);
      space();
      node(i->condition);
      space();
      list(i->thenStmts);
      space();
      // Printed even when there is no else part, as [], so an if has two lists in every case.
      list(i->elseStmts);
      close();
      return;
    }
    case TKwhile: {
      auto *w = reinterpret_cast<const WhileNode *>(n);
      kindWord(n);
      space();
      node(w->condition);
      space();
      list(w->stmts);
      close();
      return;
    }
    case TKfor: {
      auto *f = reinterpret_cast<const ForNode *>(n);
      form(n, f->start, f->end, f->step);
      // form() has already written the closing parenthesis. Removing it turns "(for 1 10 -)" into
      // "(for 1 10 -", and the two lists then go inside the same form. This must directly follow
      // form(), since it drops whatever character is last.
      out.pop_back();
      space();
      list(f->stmts);
      space();
      list(f->separator);
      close();
      return;
    }
    case TKforeach: {
      auto *f = reinterpret_cast<const ForeachNode *>(n);
      form(n, f->aggregate, f->variable);
      out.pop_back();
      space();
      list(f->stmts);
      space();
      list(f->separator);
      close();
      return;
    }
    case TKassign:
    case TKwritefile:
    case TKwritefilemode: {
      auto *a = reinterpret_cast<const AssignNode *>(n);
      form(n, a->target);
      out.pop_back();
      space();
      list(a->stmts);
      close();
      return;
    }
    case TKmail: {
      auto *m = reinterpret_cast<const MailNode *>(n);
      kindWord(n);
      space();
      list(m->args);
      space();
      list(m->stmts);
      close();
      return;
    }
    case TKoutput:
    case TKdefbody:
    case TKreturn: exprStatement(n, reinterpret_cast<const ExprNode *>(n)->expr); return;
    case TKoutputfmt: {
      auto *o = reinterpret_cast<const OutputFmtNode *>(n);
      kindWord(n);
      // to_string yields a std::string, so the + joins text; a char plus the bare number would add
      // integers.
      out += ' ' + std::to_string(o->format) + ' ';
      node(o->expr);
      close();
      return;
    }
    case TKoutputexpr: {
      auto *o = reinterpret_cast<const OutputExprNode *>(n);
      form(n, o->expr, o->format);
      return;
    }
    case TKcallenv: {
      auto *c = reinterpret_cast<const CallEnvNode *>(n);
      open("callenv ");
      name(c->method);
      space();
      node(c->object);
      space();
      list(c->args);
      space();
      list(c->stmts);
      close();
      return;
    }
    case TKclassinit: {
      open("classinit ");
      // Reads through call without a test, so the node must have one.
      name(reinterpret_cast<const ClassInitNode *>(n)->call->name);
      close();
      return;
    }
    case TKdef:
    case TKdefenv: definition(reinterpret_cast<const Definition *>(n)); return;
    case TKclass: classRecord(reinterpret_cast<const ClassRecord *>(n)); return;
    case TKsuper:
    case TKcompiledsuper: {
      auto *s = reinterpret_cast<const SuperEntry *>(n);
      name(s->name);
      // Shows the resolved class only when its name differs, as in A->B. An unresolved super
      // prints its own name, and a compiled one doesn't have this field consulted.
      if (n->kind == TKsuper && s->superclass && s->superclass->name != s->name) {
        out += "->";
        name(s->superclass->name);
      }
      return;
    }
    default:
      // User calls span several kinds, so they are recognised by a test here and not by case
      // labels.
      if (isUserCall(n->kind)) {
        userCall(reinterpret_cast<const UserCallNode *>(n));
        return;
      }
      // An unhandled kind shows its number and the walk carries on with the next sibling.
      out += "(?" + std::to_string(n->kind) + ")";
    }
  }
};

} // namespace

std::string printTree(const RequestContext &ctx, const Node *list) {
  Printer p{ctx, {}};
  // Prints the node and all siblings after it; null gives [].
  p.list(list);
  return p.out;
}

std::string printNode(const RequestContext &ctx, const Node *node) {
  Printer p{ctx, {}};
  // Prints this node alone, without following its next link; null gives "-".
  p.node(node);
  return p.out;
}
