// The syntax tree as text, for tests and debugging: one line, nodes as
// parenthesised forms, lists in brackets.
//
//   text            "bytes"              (C escapes for \n \r \t " \)
//   constant        1  1.5  'text'  true  false  null  emptytuple
//   name            x
//   operators       (+ a b)  (neg a)  (! a)  (= target value)  (, a b)
//   x.f  x[i]       (. x f)  (index x i)
//   calls           (call f [args])  (method m object [args])  (indexcall x i [args])
//   arguments       value  name=value
//   parameters      a  a=default  *a  **a  **a=default  ...  @a
//   statements      (ifbool cond [then] [else])  (output expr)  ...
//   tag calls       (usercall120 name [args])  (usercall121 name [args] [body] close0 class=c)
//   definitions     (def f [params] [body])  (class c [supers] [methods] constructor=(...))
#pragma once

#include <string>

struct RequestContext;
struct Node;

std::string printTree(const RequestContext &ctx, const Node *list);
std::string printNode(const RequestContext &ctx, const Node *node);
