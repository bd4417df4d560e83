// Driving the scanner outside the parser: tokens printed as
// number:name(attribute), and a stand-in for the parser's definition actions
// so that <def>, <defenv>, <defclass>, <inherit> and the flag tags in a page
// make tags known the way the parser will (a tag exists from its name on).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/context.h"
#include "frontend/definitions.h"
#include "frontend/scanner.h"
#include "frontend/tags.h"
#include "frontend/tokens.h"

inline std::string printableText(const char *text, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

inline std::string identName(const RequestContext &ctx, Ident id) {
  const char *text = identText(ctx, id);
  return text ? text : "";
}

// number:name, then what the attribute holds for that token.
inline std::string describeToken(const RequestContext &ctx, int token) {
  const TokenAttribute &a = tokenAttribute(ctx);
  std::string out = std::to_string(token) + ":" + tokenName(token);
  auto quoted = [](const char *text, std::size_t length) { return "(\"" + printableText(text, length) + "\")"; };
  char number[64];
  switch (token) {
  case TokIdent: return out + "(" + identName(ctx, a.ident) + ")";
  case TokInteger: return out + "(" + std::to_string(a.integer) + ")";
  case TokReal:
    std::snprintf(number, sizeof number, "(%g)", a.real);
    return out + number;
  case TokQuotedString:
  case TokHTMLItem: return out + quoted(a.text, a.textLength);
  case TokHTMLText: return out + quoted(a.textNode->text, a.textNode->length);
  case TokDbquery: return out + "(" + identName(ctx, a.ident) + ")";
  case TokDbupdate:
  case TokDbfname: return out + "(" + std::to_string(a.kind) + ")";
  case TokDbSection: return out + "(" + std::to_string(a.kind) + " " + identName(ctx, a.ident) + ")";
  case TokUserTag:
  case TokUserEnvironment:
  case TokEndUserEnvironment:
    return out + "(" + identName(ctx, a.ident) + " " + std::to_string(a.variant) + ")";
  default: return out;
  }
}

// What the parser does with definitions, as far as tags need it: a def or
// environment is entered at its name, a class at its name; methods go into
// the class being compiled; <inherit> after a def head turns the def into
// the constructor of a class of that name; flag tags set the flags of the
// definition being read.
struct DefinitionDriver {
  struct Open {
    Node *record;          // Definition or ClassRecord
    bool classFromHead;    // a def head followed by <inherit>
  };
  std::vector<Open> open;
  int expectName = 0;      // TokDef, TokDefenv or TokDefclass waiting for its name
  bool inInherit = false;

  static std::uint16_t flagOf(int token) {
    switch (token) {
    case TokDefautoclose: return kFlagAutoclose;
    case TokDefhtml: return kFlagHtml;
    case TokDefpara: return kFlagPara;
    case TokDefcontpara: return kFlagContpara;
    case TokDefinpara: return kFlagInpara;
    case TokDeftranspara: return kFlagTranspara;
    case TokDefwysiwyg: return kFlagWysiwyg;
    case TokDefnowysiwyg: return kFlagNowysiwyg;
    case TokDefremovecdata: return kFlagRemoveCdata;
    default: return 0;
    }
  }

  void observe(RequestContext &ctx, int token) {
    const TokenAttribute &a = tokenAttribute(ctx);
    bool afterHead = headEnded;
    headEnded = false;
    if (expectName) {
      if (token == TokIdent) enter(ctx, expectName, a.pos, a.ident);
      expectName = 0;
      return;
    }
    switch (token) {
    case TokDef:
    case TokDefenv:
    case TokDefclass: expectName = token; break;
    case TokInherit:
      if (afterHead) classFromHead(ctx);
      inInherit = true;
      break;
    case TokIdent:
      if (inInherit) addSuper(ctx, a.pos, a.ident);
      break;
    case TokEndOfTag:
      inInherit = false;
      headEnded = inHead;
      inHead = false;
      break;
    case TokEndDef:
    case TokEndDefenv:
    case TokEndDefclass: leave(ctx); break;
    default: setFlag(flagOf(token));
    }
  }

private:
  bool inHead = false;    // between the name of a def or environment and the > of its head
  bool headEnded = false; // the last token ended such a head

  void setFlag(std::uint16_t flag) {
    if (!flag || open.empty()) return;
    Node *record = open.back().record;
    if (Definition *callee = calleeOf(record)) callee->flags |= flag;
    else if (isClass(record)) reinterpret_cast<ClassRecord *>(record)->flags |= flag;
  }

  void enter(RequestContext &ctx, int keyword, Position pos, Ident name) {
    if (keyword == TokDefclass) {
      openClass(ctx, pos, name);
      return;
    }
    Definition *def = newDefinition(ctx, keyword == TokDef ? TKdef : TKdefenv, pos, name);
    ClassRecord *cls = classBeingCompiled(ctx);
    if (cls) {
      setMethodMark(ctx, name);
      if (name == cls->name) cls->constructor = def;
      else addMethod(cls, &def->header);
    } else {
      setGlobalDefinition(ctx, name, &def->header);
    }
    open.push_back({&def->header, false});
    inHead = true;
  }

  void openClass(RequestContext &ctx, Position pos, Ident name) {
    ClassRecord *outer = classBeingCompiled(ctx);
    ClassRecord *cls = newClass(ctx, pos, name);
    if (outer) {
      std::string qualified = identName(ctx, outer->name) + "." + identName(ctx, name);
      cls->globalName = internIdent(ctx, qualified);
      setMethodMark(ctx, name);
    }
    setGlobalDefinition(ctx, cls->globalName, &cls->header);
    pushClass(ctx, cls);
    open.push_back({&cls->header, false});
  }

  // <def name ...><inherit ...>: the def becomes the constructor of a class.
  void classFromHead(RequestContext &ctx) {
    if (open.empty() || isClass(open.back().record)) return;
    auto *def = reinterpret_cast<Definition *>(open.back().record);
    ClassRecord *outer = classBeingCompiled(ctx);
    ClassRecord *cls = newClass(ctx, def->header.pos, def->name);
    cls->constructor = def;
    if (outer) {
      // The def was taken for a method of the outer class; it is a nested class.
      removeMethod(outer, &def->header);
      cls->globalName = internIdent(ctx, identName(ctx, outer->name) + "." + identName(ctx, def->name));
    }
    setGlobalDefinition(ctx, cls->globalName, &cls->header);
    pushClass(ctx, cls);
    open.back() = {&cls->header, true};
  }

  void addSuper(RequestContext &ctx, Position pos, Ident name) {
    ClassRecord *cls = classBeingCompiled(ctx);
    Node *super = globalDefinition(ctx, name);
    if (!cls || !isClass(super)) return;
    SuperEntry *entry = newSuperEntry(ctx, pos, name, reinterpret_cast<ClassRecord *>(super));
    SuperEntry **tail = &cls->supers;
    while (*tail) tail = reinterpret_cast<SuperEntry **>(&(*tail)->header.next);
    *tail = entry;
  }

  void leave(RequestContext &ctx) {
    if (open.empty()) return;
    Open top = open.back();
    open.pop_back();
    if (!isClass(top.record)) return;
    auto *cls = reinterpret_cast<ClassRecord *>(top.record);
    popClass(ctx);
    if (!cls->constructor)
      for (SuperEntry *s = cls->supers; s && !cls->constructor; s = reinterpret_cast<SuperEntry *>(s->header.next))
        cls->constructor = s->superclass->constructor;
    if (ClassRecord *outer = classBeingCompiled(ctx)) addMethod(outer, &cls->header);
  }

  static void addMethod(ClassRecord *cls, Node *method) {
    method->next = cls->methods;
    cls->methods = method;
  }
  static void removeMethod(ClassRecord *cls, Node *method) {
    for (Node **p = &cls->methods; *p; p = &(*p)->next)
      if (*p == method) {
        *p = method->next;
        return;
      }
  }
};

// Every token to the end of the input (at most `limit`), printed and joined
// by blanks; the driver sees each token as the parser would.
inline std::string scanTokens(RequestContext &ctx, DefinitionDriver *driver = nullptr, int limit = 100000) {
  std::string out;
  for (int i = 0; i < limit; ++i) {
    int token = nextToken(ctx);
    if (driver) driver->observe(ctx, token);
    if (!out.empty()) out += ' ';
    out += describeToken(ctx, token);
    if (token == TokEndOfFile) break;
  }
  return out;
}
