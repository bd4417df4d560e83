// Calls: function calls with their checks against built-ins and definitions,
// and the nodes of user tag calls (with the paragraph regrouping of editor
// mode).
#pragma once

#include <cstdint>

#include "core/idents.h"
#include "core/positions.h"

struct RequestContext;
struct Node;
struct UserCallNode;

constexpr char kTooFewParameters[] = "Too few parameters for function";
constexpr char kTooManyParameters[] = "Too many parameters for function";
constexpr char kKeywordParametersNotAllowed[] = "Keyword parameters not allowed for built in function";
constexpr char kUndefinedFunction[] = "Undefined function";

// name(args): a TKcall of a built-in (with the argument checks), a
// TKmethodcall on `this` for a method of the class being compiled, or a
// TKcall that must name a def (or a class whose constructor is one, or
// anything of compiled code): otherwise "Undefined function".
Node *makeCall(RequestContext &ctx, Position pos, Ident name, Node *args);

struct TagCall {
  std::uint8_t variant;     // 120-125 from the start token
  Position pos;             // the start token
  Ident name;
  Node *classRecord;        // the class named by the tag (this request's), or null
  Node *args;
  bool hasBody;             // an environment call
  Node *body;
  Position tagEnd;          // the > or /> ending the opening tag
  Position closePos;        // the closing tag (none for a def call)
  std::uint8_t closeVariant;
};

// The TKusercall node; in editor mode the body of a call of a class that
// holds paragraphs is regrouped into pp calls.
UserCallNode *makeTagCall(RequestContext &ctx, const TagCall &call);
