// The rules inside language tags: expressions, numbers, strings, the
// HTML-style arguments of user tags, and the words after <db and <dbquery.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/pool.h"
#include "frontend/scanner_internal.h"
#include "frontend/string_decoding.h"
#include "frontend/tag_keywords.h"
#include "frontend/tags.h"

namespace {

int operatorToken(Lexer &L, Token token, std::size_t length) {
  Position pos = L.here();
  L.consume(length);
  return L.token(token, pos, length);
}

int skipWhite(Lexer &L) {
  L.consume(L.whiteLength(0));
  return kContinue;
}

// > ends a tag.
int endOfTagToken(Lexer &L) {
  // The position is taken before the > is consumed, because the mark and the token must both point
  // at that byte.
  Position pos = L.here();
  L.consume(1);
  L.mark(MarkKind::TagEnd, pos);
  endOfTag(L.ctx);
  L.setMode(ScanMode::TEXT);
  return L.token(TokEndOfTag, pos, 1);
}

// ; ends a tag and continues with script text.
int endOfTagStatement(Lexer &L) {
  Position pos = L.here();
  L.consume(1);
  endOfTag(L.ctx);
  L.setMode(ScanMode::STATEMENT);
  return L.token(TokEndOfTag, pos, 1);
}

// ------------------------------------------------------------ numbers

int integerToken(Lexer &L, Position pos, std::size_t n) {
  // Clamping inside the loop keeps the 64-bit value from overflowing however many digits follow.
  // 2147483648 goes over the limit at its tenth digit and is cut to 2147483647; a further digit
  // gives at least 21474836470, which is cut again. The rule then reports an error but still
  // delivers a token with the clamped value.
  std::int64_t value = 0;
  bool tooLarge = false;
  for (std::size_t i = 0; i < n; ++i) {
    value = value * 10 + (L.cursor()[i] - '0');
    if (value > INT32_MAX) {
      tooLarge = true;
      value = INT32_MAX;
    }
  }
  if (tooLarge) {
    std::string digits(L.cursor(), n);
    addTextMessageWithInfo(L.ctx, kIntegerTooLarge, MessageClass::Error, pos, InfoClass::Text, digits.c_str());
  }
  L.consume(n);
  L.token(TokInteger, pos, n);
  L.s.attr.integer = static_cast<std::int32_t>(value);
  return TokInteger;
}

// Digits, then . and digits with an optional exponent make a "Real"; 1. is
// "Integer" 1 and ".", 1e3 is "Integer" 1 and "Ident" e3.
int scanNumber(Lexer &L) {
  Position pos = L.here();
  std::size_t n = 0;
  while (isDigit(L.peek(n))) ++n;
  // A real needs a digit after the point, so 1. ends here as an integer and leaves the point for
  // the next token. When dot() calls with .5, n is 0 but the digit after the point is already
  // certain, so an integer of no digits cannot arise.
  if (L.peek(n) != '.' || !isDigit(L.peek(n + 1))) return integerToken(L, pos, n);
  std::size_t m = n + 1;
  while (isDigit(L.peek(m))) ++m;
  // m moves past the exponent only once a digit is found in it. For 1.5e+ m stays at 3, so the
  // token is 1.5 and the e and + are scanned afterwards as tokens of their own.
  if (int e = L.peek(m); e == 'e' || e == 'E') {
    std::size_t k = m + 1;
    if (int sign = L.peek(k); sign == '+' || sign == '-') ++k;
    if (isDigit(L.peek(k))) {
      while (isDigit(L.peek(k))) ++k;
      m = k;
    }
  }
  double value = 0;
  const char *text = L.cursor();
  // from_chars leaves value untouched when the number is out of range. strtod then supplies the
  // limit, such as infinity for 1.0e999; it needs a terminated copy because the digits in the
  // buffer run straight into the next token.
  if (std::from_chars(text, text + m, value).ec != std::errc{}) value = std::strtod(std::string(text, m).c_str(), nullptr);
  L.consume(m);
  L.token(TokReal, pos, m);
  L.s.attr.real = value;
  return TokReal;
}

// ------------------------------------------------------------ words

Token expressionKeyword(std::string_view word) {
  // The comparison is exact, so True is an ordinary identifier here, whereas the first word of an
  // expression statement accepts this, parent and creator in any letter case.
  static constexpr std::pair<std::string_view, Token> kWords[] = {
      {"true", TokTrue},           {"false", TokFalse},          {"null", TokNull}, {"emptytuple", TokEmptytuple},
      {"defbody", TokDefbodyValue}, {"this", TokThis},            {"parent", TokParent},
      {"creator", TokCreator}};
  for (const auto &[spelling, token] : kWords)
    if (word == spelling) return token;
  return TokIdent;
}

int expressionWord(Lexer &L) {
  Position pos = L.here();
  std::size_t n = L.nameLength(0);
  std::string_view word(L.cursor(), n);
  Token token = expressionKeyword(word);
  // word is a view of the bytes at the cursor, so it is interned before they are consumed.
  // Keywords are not interned and carry kNoIdent.
  Ident name = token == TokIdent ? internIdent(L.ctx, word) : kNoIdent;
  L.consume(n);
  L.token(token, pos, n);
  L.s.attr.ident = name;
  return token;
}

// & starts && or the comparisons written as entities: &lt &le &gt &ge, with
// or without ;.
int ampersand(Lexer &L) {
  if (L.peek(1) == '&') return operatorToken(L, TokAnd, 2);
  static constexpr std::pair<std::string_view, Token> kEntities[] = {
      {"&lt", TokLess}, {"&le", TokLessEqual}, {"&gt", TokGreater}, {"&ge", TokGreaterEqual}};
  // Each entity is three bytes long, so peek(3) is the byte after it: &lt; gives a token of four
  // bytes, &lt followed by a blank one of three.
  for (const auto &[entity, token] : kEntities)
    if (L.matches(0, entity)) return operatorToken(L, token, L.peek(3) == ';' ? 4 : 3);
  return L.illegal();
}

int slash(Lexer &L) {
  int next = L.peek(1);
  if (next == '*') return startComment(L);
  // Two slashes start a comment only before a blank, a tab or a line end. In a//b the test fails
  // and each slash becomes a TokDivide.
  if (next == '/' && lineCommentFollows(L)) return lineComment(L);
  if (next == '>') return emptyElementEnd(L);
  return operatorToken(L, TokDivide, 1);
}

int dot(Lexer &L) {
  if (isDigit(L.peek(1))) return scanNumber(L);
  // The longer forms are tried before the single dot: .5 is a number, ... an ellipsis, and two
  // dots alone give two TokDot.
  if (L.matches(1, "..")) return operatorToken(L, TokEllipsis, 3);
  return operatorToken(L, TokDot, 1);
}

int closingParen(Lexer &L) {
  // Only a parenthesis opened by scanAttr, which sets the depth to 1, counts down to 0 here. In
  // (a(b)) the depth runs 1, 2, 1, 0, and the last step returns to the HTML-style arguments.
  // Language tags start from kTagParenDepth, far above any usual nesting, so they stay in EXPR.
  if (--L.s.parenDepth == 0) {
    int token = operatorToken(L, TokRightParen, 1);
    L.setMode(ScanMode::ATTR);
    return token;
  }
  return operatorToken(L, TokRightParen, 1);
}

// One operator, or 0.
Token simpleOperator(int c) {
  switch (c) {
  case '+': return TokPlus;
  case '-': return TokMinus;
  case '%': return TokModulo;
  case '@': return TokAt;
  case ',': return TokComma;
  case '[': return TokLeftBracket;
  case ']': return TokRightBracket;
  case ':': return TokLet;
  default: return TokEndOfFile;
  }
}

// Two-byte operators whose first byte alone is another operator.
int pairOperator(Lexer &L, int second, Token pair, Token single) {
  return L.peek(1) == second ? operatorToken(L, pair, 2) : operatorToken(L, single, 1);
}

// ------------------------------------------------------------ strings

// The string from the opening quote at the cursor to the closing one. In
// language tags (parenDepth not 0) a backslash escapes the next byte; in
// HTML-style arguments it stays as it is. Entities are decoded in both.
int scanString(Lexer &L, char quote) {
  Position pos = L.here();
  L.mark(MarkKind::StringOpen, pos);
  bool escapes = L.s.parenDepth != 0;
  // k is an offset from the opening quote, not a pointer, so the search can resume after a refill;
  // the buffer's pointers are read afresh on each round.
  std::size_t k = 1;
  for (;;) {
    ScanBuffer &b = L.buf();
    const char *from = b.data + b.pos;
    const char *p = from + k;
    const char *end = b.data + b.end;
    while (p < end && *p != quote && *p != '\\') ++p;
    k = static_cast<std::size_t>(p - from);
    if (p == end) {
      if (L.refill()) continue;
      L.consume(k);
      return L.endOfInput();
    }
    if (*p == quote) break;
    // A backslash as the last byte of the input has nothing to escape, and skipping two bytes
    // would step past the end.
    if (L.peek(k + 1) == kEnd) {
      L.consume(k + 1);
      return L.endOfInput();
    }
    // The byte after a backslash is skipped in both kinds of string, so \" does not close an
    // HTML-style argument either; there the backslash simply remains in the text.
    k += 2;
  }
  // k is now the offset of the closing quote. For "abc" it is 4, so raw is 3 and the token length,
  // both quotes included, is 5.
  std::size_t raw = k - 1;
  auto *text = static_cast<char *>(poolAlloc(L.ctx, raw + 1));
  std::memcpy(text, L.cursor() + 1, raw);
  // Both decoders work in place, so neither may lengthen the text beyond the raw + 1 bytes
  // allocated. Escapes go first, so a backslash that comes out of an entity is not taken for an
  // escape.
  std::size_t length = escapes ? decodeEscapes(text, raw) : raw;
  length = decodeEntities(text, length);
  text[length] = '\0';
  // Consumed in two steps so that the StringClose mark gets the position of the closing quote
  // itself.
  L.consume(k);
  L.mark(MarkKind::StringClose, L.here());
  L.consume(1);
  // parenDepth also tells which mode the string was met in, and so where to return.
  L.setMode(escapes ? ScanMode::EXPR : ScanMode::ATTR);
  L.token(TokQuotedString, pos, k + 1);
  L.s.attr.text = text;
  L.s.attr.textLength = static_cast<std::uint32_t>(length);
  return TokQuotedString;
}

// ------------------------------------------------------------ HTML-style arguments

bool endsItem(int c) { return c == kEnd || isWhite(c) || c == ';' || c == '=' || c == '>'; }

int htmlItem(Lexer &L) {
  Position pos = L.here();
  // scanAttr has already ruled out the bytes that end an item, so the first one is taken unseen
  // and an item has at least one byte. A slash does not end an item: a/b is one.
  std::size_t n = 1;
  while (!endsItem(L.peek(n))) ++n;
  auto *text = static_cast<char *>(poolAlloc(L.ctx, n + 1));
  std::memcpy(text, L.cursor(), n);
  std::size_t length = decodeEntities(text, n);
  text[length] = '\0';
  L.consume(n);
  L.token(TokHTMLItem, pos, n);
  L.s.attr.text = text;
  L.s.attr.textLength = static_cast<std::uint32_t>(length);
  return TokHTMLItem;
}

int skipBlanks(Lexer &L) {
  std::size_t n = 0;
  while (isBlank(L.peek(n))) ++n;
  if (n) {
    L.consume(n);
    L.forget();
  }
  return L.peek(0);
}

} // namespace

int scanExpr(Lexer &L) {
  int c = L.peek(0);
  // TokEndOfFile means "no simple operator" here, not the end of the input, which the switch below
  // handles as kEnd.
  if (Token op = simpleOperator(c); op != TokEndOfFile) return operatorToken(L, op, 1);
  switch (c) {
  case kEnd: return L.endOfInput();
  case ' ':
  case '\t':
  case '\r':
  case '\n': return skipWhite(L);
  case '/': return slash(L);
  // The quote is not consumed: scanString expects it at the cursor and measures the string from
  // it.
  case '"': L.setMode(ScanMode::DQSTRING); return kContinue;
  case '\'': L.setMode(ScanMode::SQSTRING); return kContinue;
  case '.': return dot(L);
  case '*': return pairOperator(L, '*', TokPower, TokTimes);
  case '=': return pairOperator(L, '=', TokEqual, TokAssignOp);
  case '!': return pairOperator(L, '=', TokNotEqual, TokNot);
  case '<': return pairOperator(L, '=', TokLessEqual, TokLess);
  case '|': return L.peek(1) == '|' ? operatorToken(L, TokOr, 2) : L.illegal();
  case '&': return ampersand(L);
  case '(': ++L.s.parenDepth; return operatorToken(L, TokLeftParen, 1);
  case ')': return closingParen(L);
  case '>': return endOfTagToken(L);
  case ';': return endOfTagStatement(L);
  default:
    if (isDigit(c)) return scanNumber(L);
    if (isNameStart(c)) return expressionWord(L);
    return L.illegal();
  }
}

int scanAttr(Lexer &L) {
  switch (int c = L.peek(0)) {
  case kEnd: return L.endOfInput();
  case ' ':
  case '\t':
  case '\r':
  case '\n': return skipWhite(L);
  case '=': return operatorToken(L, TokAssignOp, 1);
  case '"':
  case '\'':
    // Depth 0 tells scanString to keep backslashes and to come back to ATTR.
    L.s.parenDepth = 0;
    L.setMode(c == '"' ? ScanMode::DQSTRING : ScanMode::SQSTRING);
    return kContinue;
  case '(': {
    int token = operatorToken(L, TokLeftParen, 1);
    // This first parenthesis is counted here because scanExpr, which counts the nested ones, does
    // not see it.
    L.s.parenDepth = 1;
    L.setMode(ScanMode::EXPR);
    return token;
  }
  case '>': return endOfTagToken(L);
  case ';': return endOfTagStatement(L);
  case ')': return L.illegal();
  default: return c == '/' && L.peek(1) == '>' ? emptyElementEnd(L) : htmlItem(L);
  }
}

int scanDoubleQuoted(Lexer &L) { return scanString(L, '"'); }
int scanSingleQuoted(Lexer &L) { return scanString(L, '\''); }

int scanDbSection(Lexer &L) {
  int c = skipBlanks(L);
  if (c == kEnd) return L.endOfInput();
  if (c == '>') {
    // No token has been made for this tag yet, so the > is consumed and scanning goes on with page
    // text after the error.
    addTextMessage(L.ctx, kMissingDbSectionKind, MessageClass::Error, L.here());
    L.consume(1);
    L.setMode(ScanMode::TEXT);
    return kContinue;
  }
  const DbSectionWord *longest = nullptr;
  for (int i = 0; i < kDbSectionWordCount; ++i) {
    const DbSectionWord &w = kDbSectionWords[i];
    // All words are tried and the longest match wins, so the order of the table does not matter
    // when one word begins another.
    if ((!longest || w.word.size() > longest->word.size()) && L.matches(0, w.word)) longest = &w;
  }
  if (!longest) return L.illegal();
  std::size_t n = longest->word.size();
  L.consume(n);
  L.enterArguments(longest->token == TokDbSection ? ScanMode::STATEMENT : ScanMode::EXPR);
  // The token is placed at the start of the tag, saved in keywordPos by applyKeyword, but its
  // length covers just the section word.
  L.token(longest->token, L.s.keywordPos, n);
  L.s.attr.kind = longest->kind;
  if (longest->token == TokDbSection) L.s.attr.ident = internIdent(L.ctx, longest->word);
  return longest->token;
}

int scanDbQueryName(Lexer &L) {
  int c = skipBlanks(L);
  if (c == kEnd) return L.endOfInput();
  Position pos = L.s.keywordPos;
  if (c == '>') {
    // The > is read again as the end of the tag.
    L.enterArguments(ScanMode::EXPR);
    return L.token(TokDbquery, pos, 0);
  }
  std::size_t n = 0;
  while (isLetter(L.peek(n)) || isDigit(L.peek(n)) || L.peek(n) == '_') ++n;
  // Something other than a name or > follows, and since nothing could be consumed as a name, the
  // byte is illegal.
  if (n == 0) return L.illegal();
  Ident name = internIdent(L.ctx, L.cursor(), n);
  L.consume(n);
  L.enterArguments(ScanMode::EXPR);
  L.token(TokDbquery, pos, n);
  L.s.attr.ident = name;
  return TokDbquery;
}
