// The keyword tags of the language: the words that may follow a < in page
// text (or begin a statement in script text) and what the scanner does with
// each.
#pragma once

#include <span>
#include <string_view>

#include "frontend/scan_modes.h"
#include "frontend/syntax_tree.h"
#include "frontend/tokens.h"

enum class BlockOp : std::uint8_t { None, Push, Pop };

enum class KeywordAction : std::uint8_t {
  Plain,       // the token, then the mode
  Include,     // <include> block, or a static include when a name follows
  IncludeOnce, // marks the current include file; no token
  Dbquery,     // the query name follows; no token yet
  Db,          // <db followed by white space: the section word follows
  Dbupdate,    // "<dbupdate" with its statement kind
  DbSection,   // "dbSection" with its section kind and word
  Dbfname,     // <field> or <fname>, the > included
};

struct TagKeyword {
  std::string_view word; // as written after the <, case-sensitive
  Token token;
  ScanMode mode;
  BlockOp block;
  KeywordAction action;
  NodeKind kind;                // Dbupdate, DbSection, Dbfname
  std::string_view sectionWord; // DbSection
};

// The keyword spelled exactly `word`, or null.
const TagKeyword *findTagKeyword(std::string_view word);
// Every keyword, in table order (editors complete them).
std::span<const TagKeyword> tagKeywords();

// The section words after <db and a blank.
struct DbSectionWord {
  std::string_view word;
  Token token;  // "dbSection", or "<dbupdate" for stamp and database
  NodeKind kind;
};
extern const DbSectionWord kDbSectionWords[];
extern const int kDbSectionWordCount;
