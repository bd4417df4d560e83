// The scanner: turns the bytes of a page, of the files it includes and of
// text compiled at run time into the parser's tokens. Page text becomes
// "HTMLText" tokens; language tags become keyword tokens and the tokens of
// their expressions; every other tag name goes to the tag recognition, which
// decides whether it calls a definition or is page text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/idents.h"
#include "core/positions.h"
#include "frontend/input_source.h"
#include "frontend/scan_modes.h"
#include "frontend/syntax_tree.h"

struct RequestContext;
struct ClassRecord;

// What the scanner knows about the token it returned last; the parser
// copies it onto its value stack.
struct TokenAttribute {
  Position pos;               // first byte of the token
  std::int16_t length;        // lexeme length, at most 32767 (longer lexemes saturate)
  Ident ident;                // Ident; user tag names; the <dbquery name; the dbSection word
  std::int32_t integer;       // Integer
  double real;                // Real
  const char *text;           // QuotedString, HTMLItem: the decoded bytes, NUL-terminated
  std::uint32_t textLength;
  TextNode *textNode;         // HTMLText
  NodeKind kind;              // <dbupdate: TKupdate/TKstamp/TKdatabase; dbSection: the section;
                              // TOKdbfname: TKfield/TKfname
  std::uint8_t variant;       // <UserTag, <UserEnvironment: 120-125; </UserEnvironment: 0-3
  ClassRecord *classRecord;   // <UserTag, <UserEnvironment naming a class of this request
};

// The input buffer of one source. Data is read in blocks; the buffer doubles
// when a token does not fit, so a token is never split. A newline byte
// precedes the data and the byte 127 follows it.
constexpr std::size_t kScanBufferSize = 8448;
constexpr std::uint8_t kBufferEnd = 127;

struct ScanBuffer {
  char *data;           // data[-1] is '\n', data[end] is kBufferEnd
  std::size_t capacity; // bytes of data the block holds
  std::size_t start;    // first byte of the current token
  std::size_t pos;      // the cursor
  std::size_t end;      // bytes of data read
  std::uint64_t base;   // offset of data[0] in the source
  bool eof;             // the source has nothing more
};

// Where the scanner stands in one source; saved while an include is read.
struct SourceScan {
  ScanBuffer buffer;
  std::uint32_t line;       // from 1
  std::uint64_t lineStart;  // offset in the source of the first byte of the line
  std::uint16_t file;       // source-file number
  bool percentOpen;         // a <% is waiting for its %>
  // A table tag that starts before this offset is not the editor's: the
  // lookahead of an earlier one ended here without finding its class.
  std::uint64_t plainTablesUntil;
};

// Text runs end after this many bytes (the boundaries of page text carry no
// meaning), so a text token's length is always exact.
constexpr std::size_t kMaxTextRun = 32767;

constexpr char kUnexpectedEndOfFile[] = "unexpected end of file";
constexpr char kMissingDbSectionKind[] = "missing db section kind";
constexpr char kIncludePathIs[] = "Include Path is ";
constexpr char kIntegerTooLarge[] = "Integer constant too large";

struct ScannerState {
  ScanMode mode;
  ScanMode previousMode;
  std::int32_t parenDepth;
  SourceScan source;                          // the source being read
  SourceScan includes[kMaxInputSources];      // the sources that include it, outermost first
  int includeDepth;
  bool active;                                // a main source is open
  bool finished;                              // "_EndOfFile" was returned
  Position tagOpen;                           // the < before the tag name being read
  bool pendingTagMark;                        // a tag-start mark waits at pendingTagPos
  Position pendingTagPos;
  Position keywordPos;                        // a keyword whose token comes later (<dbquery, <db)
  TokenAttribute attr;
};

void createScanner(RequestContext &ctx);
// Closes every source and returns the buffers.
void releaseScanner(RequestContext &ctx);

// Starts a page file as the main source: registers it in the source-file
// table and opens it. False when it cannot be opened.
bool openPageSource(RequestContext &ctx, const char *path);
// Starts a page as the main source from bytes held in memory (an editor's
// unsaved text): registered under its path, so that positions name the file
// and its includes are found as from the file itself. The bytes must outlive
// the scan.
void openPageTextSource(RequestContext &ctx, const char *path, const char *text, std::size_t length);
// Starts text compiled at run time ("** DYNAMIC TEXT **") as the main source.
// The bytes must outlive the scan.
void openTextSource(RequestContext &ctx, const char *text, std::size_t length);
// Sets the mode to TEXT before a page or text is scanned.
void beginPageScan(RequestContext &ctx);
// Closes the sources of a scan that ends early.
void endScan(RequestContext &ctx);

// Scans the next token and fills the attribute.
int nextToken(RequestContext &ctx);
const TokenAttribute &tokenAttribute(const RequestContext &ctx);
// The attribute of a token the parser inserts while repairing an error.
TokenAttribute defaultAttribute(int token);
