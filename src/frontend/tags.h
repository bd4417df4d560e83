// Tag recognition: deciding, while the page is read, whether a tag name is
// the call of a def, an environment or a class, the closing tag of an open
// environment, or page text, and keeping the nesting of open language blocks
// and environments, which environments close implicitly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/idents.h"
#include "core/positions.h"
#include "frontend/scan_modes.h"

struct RequestContext;
struct ClassRecord;
struct Node;

// Call variants of "<UserTag" and "<UserEnvironment" (the kind of the call node).
enum CallVariant : std::uint8_t {
  kCallGlobal = 120,       // a def or environment of the global (or run-time) table
  kCallGlobalClass = 121,  // a class there
  kCallMethod = 122,       // a method of the class being compiled
  kCallNestedClass = 123,  // a class found that way
  kCallContext = 124,      // a method of the object context, or a member of the compiled context
  kCallContextClass = 125, // a class found that way
};

// Closing variants of "</UserEnvironment".
enum CloseVariant : std::uint8_t {
  kCloseExplicit = 0, // </name
  kCloseInner = 1,    // left open inside an environment whose closing tag was read
  kCloseAuto = 2,     // an auto-closing environment closed by the next opening tag
  kCloseAtEnd = 3,    // closed by the end of the input
};

// Names of the entries that are not user environments.
constexpr std::int32_t kBlockEntry = 0;
constexpr std::int32_t kTableMarker = -1;
constexpr std::int32_t kRowMarker = -2;
constexpr std::int32_t kCellMarker = -3;

// Set in the flags of every user-environment entry.
constexpr std::uint16_t kEnvironmentEntry = 256;

// The bottom entry is permanent, so 498 blocks and environments can be open.
constexpr int kTagStackSize = 499;

constexpr char kTooManyNestedTags[] = "Too many nested tags";
constexpr char kConstructorNotDefined[] = "Constructor not defined";

struct TagEntry {
  std::int32_t name;               // user environment's Ident; kBlockEntry; a negative marker
  ClassRecord *objectContext;      // whose methods are visible as tags here
  const void *compiledContext;     // the same for a compiled class
  Node *definition;                // the environment's (or class's) record
  std::uint16_t flags;             // the definition's tag flags | kEnvironmentEntry; 0 for the rest
};

struct TagState {
  TagEntry *entries;      // grown by doubling up to kTagStackSize
  std::size_t capacity;
  int top;                // index of the innermost entry; 0 is the bottom
  bool openedEnvironment; // the tag being read entered an environment (not `session`)
};

// What a decision tells the scanner. token is kNoTag when the name is no tag
// here. With `reread` the name (or the end of input, or the table tag) is
// not consumed and is read again in the current mode; otherwise the scanner
// goes on in `mode`.
constexpr int kNoTag = -1;
struct TagDecision {
  int token = kNoTag;
  ScanMode mode = ScanMode::TEXT;
  bool reread = false;
  Ident name = kNoIdent;              // tag name of the token
  std::uint8_t variant = 0;           // call or closing variant
  ClassRecord *classRecord = nullptr; // a class of this request named by the tag
};

void createTagState(RequestContext &ctx);
void releaseTagState(RequestContext &ctx);

// For a name after < (TAGNAME) or the first word of a statement (STATEMENT).
TagDecision decideOpenTag(RequestContext &ctx, Ident name, Position pos);
// For </name.
TagDecision decideCloseTag(RequestContext &ctx, Ident name);
// The language blocks <if>, <while>, <for>, <forin> and <assign>.
void pushBlock(RequestContext &ctx, Position pos);
void popBlock(RequestContext &ctx);
// For the editor's table tag.
TagDecision beginEditorTable(RequestContext &ctx, Position pos);
// For /> ending a tag: "/>" after the opening tag of an environment, else ">".
int endEmptyElement(RequestContext &ctx);
// A tag ended with > or ;.
void endOfTag(RequestContext &ctx);
// At the end of the main source in TEXT mode.
TagDecision closeAtEnd(RequestContext &ctx);

const TagEntry &innermostEntry(const RequestContext &ctx);
// The name of the innermost entry when it is a user environment, else 0.
Ident innermostEnvironmentName(RequestContext &ctx);
// Open entries above the bottom one.
int openTagCount(const RequestContext &ctx);
