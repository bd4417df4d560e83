// Inside the scanner: the cursor over the input buffer that the rules of
// every mode use. Not for use outside the scanner's files.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/context.h"
#include "core/errors.h"
#include "core/messages.h"
#include "frontend/scanner.h"
#include "frontend/tokens.h"

// A rule's action either returns a token or goes on scanning.
constexpr int kContinue = -1;
// peek() past the last byte of the source.
constexpr int kEnd = -1;

inline bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }
inline bool isNameStart(int c) { return isLetter(c) || c == '_'; }
inline bool isNameByte(int c) { return isLetter(c) || isDigit(c) || c == '_' || c == '$'; }
inline bool isBlank(int c) { return c == ' ' || c == '\t'; }
inline bool isWhite(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Lexer {
  RequestContext &ctx;
  ScannerState &s;

  ScanBuffer &buf() { return s.source.buffer; }

  // The byte k places after the cursor, reading more input when needed;
  // kEnd after the last byte. Reading more may move the buffer: pointers
  // into it are good only until the next peek.
  int peek(std::size_t k) {
    ScanBuffer &b = buf();
    std::size_t i = b.pos + k;
    if (i < b.end) return static_cast<unsigned char>(b.data[i]);
    return peekSlow(k);
  }
  int peekSlow(std::size_t k);
  // Reads another block, keeping the bytes from the token's start; false at
  // the end of the source.
  bool refill();
  const char *cursor() { return buf().data + buf().pos; }

  // Length of the name (letter or _, then letters, digits, _ and $) at k; 0 for none.
  std::size_t nameLength(std::size_t k);
  // Count of white-space bytes (blank, tab, CR, LF) from k on.
  std::size_t whiteLength(std::size_t k);
  bool matches(std::size_t k, std::string_view literal);

  // Moves the cursor over n bytes, counting the newlines among them.
  void consume(std::size_t n);
  // Skipped input needs no room: the token starts at the cursor again.
  void forget() { buf().start = buf().pos; }

  Position here() { return positionAt(0); }
  // Position of the byte k places on; right only when no newline lies between.
  // Lines and columns past 65535 stay at 65535.
  Position positionAt(std::size_t k) {
    const ScanBuffer &b = buf();
    std::uint64_t column = b.base + b.pos + k - s.source.lineStart + 1;
    std::uint32_t line = s.source.line;
    return Position{static_cast<std::uint16_t>(line > 0xffff ? 0xffff : line),
                    static_cast<std::uint16_t>(column > 0xffff ? 0xffff : column), s.source.file};
  }

  void setMode(ScanMode mode) {
    s.previousMode = s.mode;
    s.mode = mode;
  }
  // Enters a mode after a tag's name: EXPR starts with parenDepth 100000.
  void enterArguments(ScanMode mode) {
    setMode(mode);
    if (mode == ScanMode::EXPR) s.parenDepth = kTagParenDepth;
  }

  // Starts the attribute of a token.
  int token(Token t, Position pos, std::size_t length);
  // "HTMLText" of `prefix` and the next n bytes; consumes the n bytes.
  int text(Position pos, std::string_view prefix, std::size_t n);
  // Reports the byte at the cursor as "illegal character" and skips it.
  int illegal();

  void mark(MarkKind kind, Position pos, int columnOffset = 0) {
    if (ctx.errors->sourceMarking) addSourceMark(ctx, kind, pos, columnOffset);
  }
  // A tag's name was recognised: the pending mark at its < and one at the name.
  void markTagStart(Position namePos);

  int endOfInput();
};

// The rules of each mode: one step, giving a token or kContinue.
int scanText(Lexer &L);
int scanTagName(Lexer &L);
int scanStatement(Lexer &L);
int scanExpr(Lexer &L);
int scanAttr(Lexer &L);
int scanDoubleQuoted(Lexer &L);
int scanSingleQuoted(Lexer &L);
int scanComment(Lexer &L);
int scanDbSection(Lexer &L);
int scanDbQueryName(Lexer &L);
int scanIncludeName(Lexer &L);
int scanTableCell(Lexer &L);

// Shared by several modes (scan_text.cpp).
int startComment(Lexer &L);
bool lineCommentFollows(Lexer &L);
int lineComment(Lexer &L);
int emptyElementEnd(Lexer &L);

// Static includes (static_include.cpp).
void popInclude(Lexer &L);
void startBuffer(RequestContext &ctx, ScanBuffer &buffer);
void freeBuffer(RequestContext &ctx, ScanBuffer &buffer);
