// The rules of page text, of tag names after <, of script text, and of
// comments: the modes where the scanner meets keyword tags and hands every
// other tag name to the tag recognition.
#include <strings.h>

#include <array>
#include <cstring>
#include <utility>

#include "frontend/definitions.h"
#include "frontend/scanner_internal.h"
#include "frontend/tag_keywords.h"
#include "frontend/tags.h"

namespace {

// Bytes that end a run of page text (the sentinel among them).
constexpr std::array<bool, 256> kTextStop = [] {
  std::array<bool, 256> stop{};
  for (unsigned char c : {'\t', '\n', '%', '/', '<', ']'}) stop[c] = true;
  stop[kBufferEnd] = true;
  return stop;
}();

// 0, or the length of the line end (LF or CR LF) at k.
std::size_t lineEndAt(Lexer &L, std::size_t k) {
  int c = L.peek(k);
  if (c == '\n') return 1;
  return c == '\r' && L.peek(k + 1) == '\n' ? 2 : 0;
}

bool matchesEither(Lexer &L, std::size_t k, std::string_view lower, std::string_view upper) {
  return L.matches(k, lower) || L.matches(k, upper);
}

// ------------------------------------------------------------ markers

// The markers around script text that the page editor writes; they are
// skipped. The mark records how many line ends the marker covers, and how
// many other bytes.
void skipMarker(Lexer &L, std::size_t length, int lineEnds = 0, std::size_t lineEndBytes = 0) {
  Position pos = L.here();
  if (L.ctx.errors->sourceMarking)
    addSourceMarkValues(L.ctx, MarkKind::ModeSwitch, pos, 0, lineEnds,
                        static_cast<std::int32_t>(length - lineEndBytes));
  L.consume(length);
}

// <script language="korvex"> and "skorvex"; each word all lower or all upper case.
std::size_t scriptMarkerLength(Lexer &L) {
  if (!matchesEither(L, 1, "script", "SCRIPT")) return 0;
  std::size_t k = 7;
  while (L.peek(k) == ' ') ++k;
  if (k == 7 || !matchesEither(L, k, "language", "LANGUAGE")) return 0;
  k += 8;
  if (L.matches(k, "=\"korvex\">")) return k + 10;
  if (L.matches(k, "=\"skorvex\">")) return k + 11;
  return 0;
}

// The length of the opening marker at the <, or 0.
std::size_t openingMarkerLength(Lexer &L) {
  for (std::string_view marker : {"<server>", "<SERVER>", "<korvex-->", "<!--korvex>"})
    if (L.matches(0, marker)) return marker.size();
  return scriptMarkerLength(L);
}

// Skips the closing marker at the <, if there is one: </server> with one or
// two line ends, <!--korvex--></script> with one.
bool skipClosingMarker(Lexer &L) {
  if (matchesEither(L, 0, "</server>", "</SERVER>"))
    if (std::size_t first = lineEndAt(L, 9)) {
      std::size_t second = lineEndAt(L, 9 + first);
      skipMarker(L, 9 + first + second, second ? 2 : 1, first + second);
      return true;
    }
  if (matchesEither(L, 0, "<!--korvex--></script>", "<!--korvex--></SCRIPT>"))
    if (std::size_t lineEnd = lineEndAt(L, 22)) {
      skipMarker(L, 22 + lineEnd, 1, lineEnd);
      return true;
    }
  return false;
}

// <? ... ?> on one line with no other ?: its length, or 0.
std::size_t processingInstructionLength(Lexer &L) {
  for (std::size_t k = 2;; ++k) {
    int c = L.peek(k);
    if (c == kEnd || c == '\n') return 0;
    if (c == '?') return L.peek(k + 1) == '>' ? k + 2 : 0;
  }
}

// ------------------------------------------------------------ page text

int textRun(Lexer &L) {
  Position pos = L.here();
  std::size_t n = 0;
  for (;;) {
    ScanBuffer &b = L.buf();
    const auto *start = reinterpret_cast<const unsigned char *>(b.data + b.pos);
    const unsigned char *p = start + n;
    while (!kTextStop[*p]) ++p;
    n = static_cast<std::size_t>(p - start);
    if (n >= kMaxTextRun) {
      n = kMaxTextRun;
      break;
    }
    if (*p != kBufferEnd) break;
    if (b.pos + n < b.end) {
      ++n; // a DEL byte of the text itself
      continue;
    }
    if (!L.refill()) break;
  }
  if (n < kMaxTextRun && L.peek(n) == '\n') ++n;
  return L.text(pos, {}, n);
}

int textAngle(Lexer &L) {
  switch (L.peek(1)) {
  case '%':
    L.s.source.percentOpen = true;
    skipMarker(L, 2);
    return kContinue;
  case '?':
    if (std::size_t n = processingInstructionLength(L)) {
      L.consume(n);
      return kContinue;
    }
    break;
  // Only these bytes can begin a marker.
  case 's':
  case 'S':
  case 'k':
  case '!':
  case '/':
    if (std::size_t n = openingMarkerLength(L)) {
      skipMarker(L, n);
      return kContinue;
    }
    if (skipClosingMarker(L)) return kContinue;
    break;
  }
  ScannerState &s = L.s;
  s.tagOpen = L.here();
  s.pendingTagMark = true;
  s.pendingTagPos = s.tagOpen;
  L.consume(1);
  L.setMode(ScanMode::TAGNAME);
  return kContinue;
}

// ]]> disappears directly inside an environment declared with <defremovecdata>.
int textBracket(Lexer &L) {
  const TagEntry &open = innermostEntry(L.ctx);
  if (open.name > 0 && (open.flags & kFlagRemoveCdata) && L.matches(0, "]]>")) {
    L.consume(3);
    return kContinue;
  }
  return L.text(L.here(), {}, 1);
}

// // blanks --> blanks line-end: the end of a script hidden in an HTML comment.
std::size_t scriptCommentEndLength(Lexer &L) {
  std::size_t k = 2;
  while (isBlank(L.peek(k))) ++k;
  if (!L.matches(k, "-->")) return 0;
  k += 3;
  while (isBlank(L.peek(k))) ++k;
  std::size_t lineEnd = lineEndAt(L, k);
  return lineEnd ? k + lineEnd : 0;
}

int textSlash(Lexer &L) {
  int next = L.peek(1);
  if (next == '*') return startComment(L);
  if (next == '/') {
    if (std::size_t n = scriptCommentEndLength(L)) return L.text(L.here(), {}, n);
    if (lineCommentFollows(L)) return lineComment(L);
  }
  return L.text(L.here(), {}, 1);
}

int textPercent(Lexer &L) {
  if (L.s.source.percentOpen && L.peek(1) == '>') {
    L.s.source.percentOpen = false;
    skipMarker(L, 2);
    return kContinue;
  }
  return L.text(L.here(), {}, 1);
}

// ------------------------------------------------------------ keyword tags

struct KeywordMatch {
  const TagKeyword *keyword = nullptr;
  std::size_t length = 0;     // of the lexeme the keyword consumes
  bool staticInclude = false; // <include name>
};

// The keyword spelled by the `n` bytes at the cursor, with what must follow
// it. None when the bytes are no keyword, or the keyword's context is missing.
KeywordMatch matchKeyword(Lexer &L, std::size_t n) {
  char word[16];
  if (n >= sizeof word) return {};
  std::memcpy(word, L.cursor(), n);
  const TagKeyword *keyword = findTagKeyword(std::string_view(word, n));
  if (!keyword) return {};
  std::size_t white = L.whiteLength(n);
  switch (keyword->action) {
  case KeywordAction::Include:
    if (L.peek(n + white) == '>') return {keyword, n, false};
    if (L.matches(n + white, "name=")) return {keyword, n + white + 5, true};
    if (white) return {keyword, n + white, true};
    return {};
  case KeywordAction::Db: return white ? KeywordMatch{keyword, n + white, false} : KeywordMatch{};
  case KeywordAction::Dbfname:
    return L.peek(n + white) == '>' ? KeywordMatch{keyword, n + white + 1, false} : KeywordMatch{};
  default: return {keyword, n, false};
  }
}

int keywordToken(Lexer &L, const TagKeyword &keyword, Position pos, std::size_t length) {
  L.consume(length);
  L.enterArguments(keyword.mode);
  return L.token(keyword.token, pos, length);
}

int applyKeyword(Lexer &L, const KeywordMatch &m) {
  const TagKeyword &keyword = *m.keyword;
  ScannerState &s = L.s;
  Position pos = L.here();
  L.markTagStart(pos);
  switch (keyword.action) {
  case KeywordAction::Plain:
    if (keyword.block == BlockOp::Push) pushBlock(L.ctx, pos);
    if (keyword.block == BlockOp::Pop) popBlock(L.ctx);
    return keywordToken(L, keyword, pos, m.length);
  case KeywordAction::Include:
    if (!m.staticInclude) return keywordToken(L, keyword, pos, m.length);
    s.keywordPos = pos;
    L.consume(m.length);
    L.setMode(ScanMode::INCLUDENAME);
    return kContinue;
  case KeywordAction::IncludeOnce:
    if (SourceFile *file = sourceFile(L.ctx, s.source.file)) file->includeOnce = true;
    L.consume(m.length);
    L.setMode(ScanMode::STATEMENT);
    return kContinue;
  case KeywordAction::Dbquery:
  case KeywordAction::Db:
    s.keywordPos = pos;
    L.consume(m.length);
    L.setMode(keyword.mode);
    return kContinue;
  case KeywordAction::Dbupdate: keywordToken(L, keyword, pos, m.length); break;
  case KeywordAction::DbSection:
    keywordToken(L, keyword, pos, m.length);
    s.attr.ident = internIdent(L.ctx, keyword.sectionWord);
    break;
  case KeywordAction::Dbfname: {
    L.consume(m.length - 1);
    Position end = L.here();
    keywordToken(L, keyword, pos, 1);
    s.attr.length = static_cast<std::int16_t>(m.length);
    L.mark(MarkKind::TagEnd, end);
    break;
  }
  }
  s.attr.kind = keyword.kind;
  return keyword.token;
}

// ------------------------------------------------------------ user tags

int decisionToken(Lexer &L, const TagDecision &d, Position pos, std::size_t length) {
  if (!d.reread) {
    L.markTagStart(pos);
    L.consume(length);
    L.enterArguments(d.mode);
  }
  L.token(static_cast<Token>(d.token), pos, d.reread ? 0 : length);
  L.s.attr.ident = d.name;
  L.s.attr.variant = d.variant;
  L.s.attr.classRecord = d.classRecord;
  return d.token;
}

// A tag that is no tag here: < (and /) and the name as page text.
int givenBack(Lexer &L, std::size_t n) {
  L.s.pendingTagMark = false;
  L.setMode(ScanMode::TEXT);
  return L.text(L.s.tagOpen, "<", n);
}

// Names nobody interned cannot have a definition.
Ident knownName(Lexer &L, std::size_t at, std::size_t n) { return findIdent(L.ctx, L.cursor() + at, n); }

int openTag(Lexer &L, std::size_t n) {
  Position pos = L.here();
  Ident name = knownName(L, 0, n);
  TagDecision d = name ? decideOpenTag(L.ctx, name, pos) : TagDecision{};
  if (d.token == kNoTag) return givenBack(L, n);
  return decisionToken(L, d, pos, n);
}

int closeTag(Lexer &L, std::size_t n) {
  Position pos = L.here();
  Ident name = knownName(L, 1, n);
  TagDecision d = name ? decideCloseTag(L.ctx, name) : TagDecision{};
  if (d.token == kNoTag) return givenBack(L, n + 1);
  return decisionToken(L, d, pos, n + 1);
}

// table ... class="korvex-1" ... > on one line: its length, or 0.
std::size_t editorTableLength(Lexer &L) {
  if (!matchesEither(L, 0, "table", "TABLE")) return 0;
  SourceScan &source = L.s.source;
  std::uint64_t here = L.buf().base + L.buf().pos;
  if (here < source.plainTablesUntil) return 0;
  bool marked = false;
  for (std::size_t k = 5;; ++k) {
    int c = L.peek(k);
    if (c == '>' && marked) return k + 1;
    if (c == '>' || c == '\n' || c == kEnd) {
      // Any table tag up to here has a part of this tail: none is the editor's.
      source.plainTablesUntil = L.buf().base + L.buf().pos + k;
      return 0;
    }
    if ((c == 'c' || c == 'C') && matchesEither(L, k, "class=\"", "CLASS=\"") &&
        matchesEither(L, k + 7, "korvex-1\"", "KORVEX-1\""))
      marked = true;
  }
}

int editorTable(Lexer &L, std::size_t length) {
  Position pos = L.here();
  TagDecision d = beginEditorTable(L.ctx, pos);
  if (d.reread) return decisionToken(L, d, pos, length);
  L.s.pendingTagMark = false;
  L.consume(length);
  L.setMode(ScanMode::TEXT);
  return L.token(TokTableMark, pos, length);
}

int tagWord(Lexer &L) {
  if (std::size_t n = editorTableLength(L)) return editorTable(L, n);
  std::size_t n = L.nameLength(0);
  KeywordMatch m = matchKeyword(L, n);
  if (m.keyword) return applyKeyword(L, m);
  return openTag(L, n);
}

// After </ (or / in script text): a closing keyword, else none.
KeywordMatch closingKeyword(Lexer &L) {
  std::size_t n = L.nameLength(1);
  return n ? matchKeyword(L, n + 1) : KeywordMatch{};
}

int tagSlash(Lexer &L) {
  int next = L.peek(1);
  if (next == '*') return startComment(L);
  if (next == '/' && lineCommentFollows(L)) return lineComment(L);
  std::size_t n = L.nameLength(1);
  if (n == 0) return givenBack(L, 1);
  if (KeywordMatch m = matchKeyword(L, n + 1); m.keyword) return applyKeyword(L, m);
  return closeTag(L, n);
}

// ------------------------------------------------------------ script text

// this, parent and creator: their token, or TokIdent for any other word.
Token objectWord(std::string_view word, bool ignoreCase) {
  static constexpr std::pair<std::string_view, Token> kWords[] = {
      {"this", TokThis}, {"parent", TokParent}, {"creator", TokCreator}};
  for (const auto &[spelling, token] : kWords) {
    if (word.size() != spelling.size()) continue;
    if (ignoreCase ? strncasecmp(word.data(), spelling.data(), word.size()) == 0 : word == spelling) return token;
  }
  return TokIdent;
}

// Starts the expression of a statement with the word's token.
int statementStart(Lexer &L, Token token, std::size_t n) {
  Position pos = L.here();
  Ident name = token == TokIdent ? internIdent(L.ctx, L.cursor(), n) : kNoIdent;
  L.consume(n);
  L.enterArguments(ScanMode::EXPR);
  L.token(token, pos, n);
  L.s.attr.ident = name;
  return token;
}

// The first word of an expression statement: "Ident", or this, parent and
// creator written in any letter case.
int statementIdent(Lexer &L, std::size_t n) {
  return statementStart(L, objectWord(std::string_view(L.cursor(), n), true), n);
}

int statementWord(Lexer &L) {
  std::size_t n = L.nameLength(0);
  KeywordMatch m = matchKeyword(L, n);
  // A name followed by . = or [ starts an expression statement; as the longer
  // match it wins over a keyword.
  std::size_t white = L.whiteLength(n);
  int after = L.peek(n + white);
  std::size_t assignment = after == '.' || after == '=' || after == '[' ? n + white + 1 : 0;
  if (assignment > m.length) return statementIdent(L, n);
  if (m.keyword) return applyKeyword(L, m);
  if (Token token = objectWord(std::string_view(L.cursor(), n), false); token != TokIdent)
    return statementStart(L, token, n);
  Position pos = L.here();
  Ident name = knownName(L, 0, n);
  TagDecision d = name ? decideOpenTag(L.ctx, name, pos) : TagDecision{};
  if (d.token == kNoTag) return statementIdent(L, n);
  return decisionToken(L, d, pos, n);
}

int statementSlash(Lexer &L) {
  int next = L.peek(1);
  if (next == '*') return startComment(L);
  if (next == '/' && lineCommentFollows(L)) return lineComment(L);
  if (KeywordMatch m = closingKeyword(L); m.keyword) return applyKeyword(L, m);
  return L.illegal();
}

} // namespace

// ------------------------------------------------------------ comments

int startComment(Lexer &L) {
  L.mark(MarkKind::CommentStart, L.here());
  L.consume(2);
  L.setMode(ScanMode::COMMENT);
  return kContinue;
}

// // followed by a blank, a tab or the line end.
bool lineCommentFollows(Lexer &L) {
  int c = L.peek(2);
  return c == ' ' || c == '\t' || c == '\n' || c == kEnd || (c == '\r' && L.peek(3) == '\n');
}

int lineComment(Lexer &L) {
  Position pos = L.here();
  L.mark(MarkKind::CommentStart, pos);
  L.mark(MarkKind::CommentEnd, pos, kLineCommentLength);
  for (;;) {
    ScanBuffer &b = L.buf();
    const char *from = b.data + b.pos;
    std::size_t available = b.end - b.pos;
    if (const void *newline = std::memchr(from, '\n', available)) {
      L.consume(static_cast<const char *>(newline) - from + 1);
      return kContinue;
    }
    L.consume(available);
    L.forget();
    if (!L.refill()) return kContinue;
  }
}

int scanComment(Lexer &L) {
  for (;;) {
    ScanBuffer &b = L.buf();
    const char *from = b.data + b.pos;
    std::size_t available = b.end - b.pos;
    const auto *star = static_cast<const char *>(std::memchr(from, '*', available));
    if (!star) {
      L.consume(available);
      L.forget();
      if (!L.refill()) return L.endOfInput();
      continue;
    }
    L.consume(star - from);
    L.forget();
    int next = L.peek(1);
    if (next == kEnd) {
      L.consume(1);
      return L.endOfInput();
    }
    if (next == '/') {
      L.consume(2);
      L.mark(MarkKind::CommentEnd, L.here());
      L.setMode(L.s.previousMode);
      return kContinue;
    }
    L.consume(1);
  }
}

int emptyElementEnd(Lexer &L) {
  Position pos = L.here();
  L.consume(2);
  L.mark(MarkKind::TagEnd, pos);
  int token = endEmptyElement(L.ctx);
  L.setMode(ScanMode::TEXT);
  return L.token(static_cast<Token>(token), pos, 2);
}

// ------------------------------------------------------------ the modes

int scanText(Lexer &L) {
  switch (L.peek(0)) {
  case kEnd: return L.endOfInput();
  case '<': return textAngle(L);
  case ']': return textBracket(L);
  case '/': return textSlash(L);
  case '%': return textPercent(L);
  case '\n':
  case '\t': return L.text(L.here(), {}, 1);
  default: return textRun(L);
  }
}

int scanTagName(Lexer &L) {
  if (std::size_t white = L.whiteLength(0)) {
    L.consume(white);
    L.forget();
  }
  int c = L.peek(0);
  if (c == kEnd) return L.endOfInput();
  if (c == '\\') {
    L.consume(1);
    return givenBack(L, 0);
  }
  if (c == '/') return tagSlash(L);
  if (c == '?') return applyKeyword(L, matchKeyword(L, 1));
  if (isNameStart(c)) return tagWord(L);
  return givenBack(L, 1);
}

int scanStatement(Lexer &L) {
  std::size_t skip = 0;
  for (int c = L.peek(0); isWhite(c) || c == ';'; c = L.peek(++skip)) {
  }
  if (skip) {
    L.consume(skip);
    L.forget();
  }
  int c = L.peek(0);
  switch (c) {
  case kEnd: return L.endOfInput();
  case '>': {
    Position pos = L.here();
    L.consume(1);
    L.mark(MarkKind::TagEnd, pos);
    endOfTag(L.ctx);
    L.setMode(ScanMode::TEXT);
    return kContinue;
  }
  case '(': {
    Position pos = L.here();
    L.consume(1);
    return L.token(TokLeftParen, pos, 1);
  }
  case '/': return statementSlash(L);
  case '?': return applyKeyword(L, matchKeyword(L, 1));
  default: return isNameStart(c) ? statementWord(L) : L.illegal();
  }
}

int scanTableCell(Lexer &L) {
  for (;;) {
    ScanBuffer &b = L.buf();
    const char *from = b.data + b.pos;
    std::size_t available = b.end - b.pos;
    if (const void *close = std::memchr(from, '>', available)) {
      L.consume(static_cast<const char *>(close) - from + 1);
      L.setMode(ScanMode::TEXT);
      return kContinue;
    }
    L.consume(available);
    L.forget();
    if (!L.refill()) return L.endOfInput();
  }
}
