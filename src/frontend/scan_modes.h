// The scanner's modes: which rules are active.
#pragma once

#include <cstdint>

enum class ScanMode : std::uint8_t {
  TEXT,        // page text; the mode at the start of every source
  TAGNAME,     // right after a < in page text
  STATEMENT,   // inside an argument-less language tag, and script text
  EXPR,        // inside a language tag that takes expressions
  ATTR,        // arguments of a user tag declared with <defhtml>
  DQSTRING,    // inside "..."
  SQSTRING,    // inside '...'
  COMMENT,     // inside /* ... */
  DBSECTION,   // after <db and a blank: a section name
  DBQUERYNAME, // after <dbquery: the query name
  INCLUDENAME, // after <include: the file of a static include
  TABLECELL,   // after an editor table row or cell tag, until its >
};

// parenDepth inside a language tag's expressions.
constexpr std::int32_t kTagParenDepth = 100000;
