// What the language server knows about a page: the messages the server
// would give it, and where its definitions, calls and includes stand. Made
// by the compiler's own front end, from the editor's text of the page (its
// includes and library from their files).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/page_check.h"

// A place in a source as the compiler counts: line and byte column from 1.
struct SourceSpot {
  std::string file;
  int line = 0;
  int column = 0;
};

enum class SymbolKind { Def, Environment, Class };

struct PageSymbol {
  std::string name;
  SymbolKind kind = SymbolKind::Def;
  SourceSpot at;          // the name after <def, <defenv or <defclass
  std::string header;     // the opening tag as written: "<def greet who a=1>"
  int container = -1;     // the class a method belongs to (an index), -1 outside classes
  SourceSpot visibleFrom; // in the page: from here on the name may be used
  std::vector<std::string> params; // as written, without defaults: "who", "*out", "**id", "@all", "..."
};

enum class ReferenceKind { Symbol, Builtin, Include };

// A name in the page that leads somewhere.
struct PageReference {
  SourceSpot at;
  int length = 0;       // bytes
  ReferenceKind kind = ReferenceKind::Symbol;
  int symbol = -1;      // Symbol: the definition called
  std::string target;   // Builtin: its name; Include: the file found ("" when not found)
  bool dispatched = false; // x.m(): the object's class at run time decides which m is called
};

struct BuiltinSummary {
  std::string name;
  int minArgs = 0;
  int maxArgs = 0; // -1: no limit
  std::string paramKinds;
};

// Lines (from 1) a block tag or a comment spans in the page.
struct PageFold {
  int startLine = 0;
  int endLine = 0; // of the closing tag, or the comment's last line
  bool comment = false;
};

// What a name in the page's own text is, as an editor colours it.
enum class NameKind { Function, Parameter, Class, Method, Scope, Variable };

struct PageName {
  int line = 0;
  int column = 0;
  int length = 0; // bytes
  NameKind kind = NameKind::Variable;
  bool declaration = false; // a definition's or parameter's name where it is defined
  bool builtin = false;     // a built-in function, a scope
};

struct PageIndex {
  PageCheck check;
  std::vector<PageSymbol> symbols;       // in reading order, includes' too
  std::vector<PageReference> references; // names in the page and its includes; include names of the page only
  std::vector<PageFold> folds;           // in the order they close
  std::vector<PageName> names;           // in the page's own text, in position order
  std::set<std::string> variables;       // the local names the page uses
  std::map<std::string, std::set<std::string>> scopeFields; // "ff" -> the fields the page and its includes use
};

// `home` as for kvxcheck; `page` absolute; `text` the editor's bytes.
PageIndex indexPage(const std::string &home, const std::string &page, std::string_view text);

// Every built-in function in registry order.
const std::vector<BuiltinSummary> &builtinSummaries();

// "substr(value, value, [value])": the call as the registry describes it.
std::string builtinSignature(const BuiltinSummary &builtin);
