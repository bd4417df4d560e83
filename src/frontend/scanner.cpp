// The scanner's state, its input buffer and the loop that runs the rules of
// the current mode until one of them gives a token.
#include "frontend/scanner.h"

#include <cstring>

#include "core/pool.h"
#include "frontend/scanner_internal.h"
#include "frontend/tags.h"

namespace {

using ModeRules = int (*)(Lexer &L);

// ORDER ScanMode: one entry per mode.
constexpr ModeRules kModeRules[] = {
    scanText,          // TEXT
    scanTagName,       // TAGNAME
    scanStatement,     // STATEMENT
    scanExpr,          // EXPR
    scanAttr,          // ATTR
    scanDoubleQuoted,  // DQSTRING
    scanSingleQuoted,  // SQSTRING
    scanComment,       // COMMENT
    scanDbSection,     // DBSECTION
    scanDbQueryName,   // DBQUERYNAME
    scanIncludeName,   // INCLUDENAME
    scanTableCell,     // TABLECELL
};
// nextToken uses the mode's number as the index into this table, so the count must match as long
// as TABLECELL stays the last mode. Only the count is checked; two entries in the wrong order
// still pass.
static_assert(sizeof kModeRules / sizeof kModeRules[0] == static_cast<int>(ScanMode::TABLECELL) + 1);

// Indexes into the buffer stay valid because they count from data, but pointers into it do not.
// The first growth goes from 8448 to 16896 data bytes, in a block of 16898 that also holds the
// newline before the data and the end byte after it.
void growBuffer(RequestContext &ctx, ScanBuffer &b) {
  std::size_t capacity = b.capacity * 2;
  auto *block = static_cast<char *>(allocBlock(ctx, capacity + 2));
  if (!block) memoryLimitExceeded(ctx);
  std::memcpy(block, b.data - 1, b.end + 2);
  freeBlock(ctx, b.data - 1);
  b.data = block + 1;
  b.capacity = capacity;
}

void resetScan(RequestContext &ctx, std::uint16_t file) {
  ScannerState &s = *ctx.scanner;
  // Drops the old buffer pointer without freeing it, so endScan has to run before this.
  s.source = SourceScan{};
  startBuffer(ctx, s.source.buffer);
  s.source.line = 1;
  s.source.file = file;
  s.includeDepth = 0;
  s.active = true;
  s.finished = false;
  s.pendingTagMark = false;
  s.parenDepth = 0;
  beginPageScan(ctx);
}

} // namespace

// ------------------------------------------------------------ the buffer

void startBuffer(RequestContext &ctx, ScanBuffer &b) {
  auto *block = static_cast<char *>(allocBlock(ctx, kScanBufferSize + 2));
  if (!block) memoryLimitExceeded(ctx);
  block[0] = '\n';
  b = ScanBuffer{block + 1, kScanBufferSize, 0, 0, 0, 0, false};
  b.data[0] = static_cast<char>(kBufferEnd);
}

void freeBuffer(RequestContext &ctx, ScanBuffer &b) {
  if (b.data) freeBlock(ctx, b.data - 1);
  b.data = nullptr;
}

// Room is made by sliding the current token to the front, and by doubling only when that token
// alone fills the block. With start 8000 and end 8448, 448 bytes move down and 8000 become free.
bool Lexer::refill() {
  ScanBuffer &b = buf();
  if (b.eof) return false;
  if (b.start > 0) {
    std::size_t keep = b.end - b.start;
    std::memmove(b.data, b.data + b.start, keep);
    b.pos -= b.start;
    // Keeps base plus an index equal to the same source offset after the move, which lineStart and
    // the column arithmetic rely on.
    b.base += b.start;
    b.end = keep;
    b.start = 0;
  }
  // Without free space the read could bring only 0 bytes, which the test below takes for the end
  // of the source.
  if (b.end == b.capacity) growBuffer(ctx, b);
  std::size_t n = readInput(ctx, b.data + b.end, b.capacity - b.end);
  if (n == 0) b.eof = true;
  b.end += n;
  b.data[b.end] = static_cast<char>(kBufferEnd);
  return n > 0;
}

// Loops because one read may bring fewer than k bytes; pos is looked up anew each round since
// refill moves it.
int Lexer::peekSlow(std::size_t k) {
  while (buf().pos + k >= buf().end)
    if (!refill()) return kEnd;
  // The cast keeps byte 255 apart from kEnd, which is -1.
  return static_cast<unsigned char>(buf().data[buf().pos + k]);
}

std::size_t Lexer::nameLength(std::size_t k) {
  if (!isNameStart(peek(k))) return 0;
  std::size_t n = 1;
  while (isNameByte(peek(k + n))) ++n;
  return n;
}

std::size_t Lexer::whiteLength(std::size_t k) {
  std::size_t n = 0;
  while (isWhite(peek(k + n))) ++n;
  return n;
}

bool Lexer::matches(std::size_t k, std::string_view literal) {
  for (std::size_t i = 0; i < literal.size(); ++i)
    if (peek(k + i) != static_cast<unsigned char>(literal[i])) return false;
  return true;
}

// The n bytes must already be in the buffer, as after a peek that reached them. With base 8000 and
// a newline at index 10, lineStart becomes 8011, which gives the next byte column 1.
void Lexer::consume(std::size_t n) {
  ScanBuffer &b = buf();
  const char *p = b.data + b.pos;
  const char *end = p + n;
  while ((p = static_cast<const char *>(std::memchr(p, '\n', end - p)))) {
    ++p;
    ++s.source.line;
    s.source.lineStart = b.base + (p - b.data);
  }
  b.pos += n;
}

int Lexer::token(Token t, Position pos, std::size_t length) {
  s.attr = TokenAttribute{};
  s.attr.pos = pos;
  s.attr.length = static_cast<std::int16_t>(length > 32767 ? 32767 : length);
  return t;
}

int Lexer::text(Position pos, std::string_view prefix, std::size_t n) {
  std::size_t length = prefix.size() + n;
  auto *node = static_cast<TextNode *>(poolAlloc(ctx, sizeof(TextNode) + length));
  node->header = Node{nullptr, TKtext, pos};
  node->length = static_cast<std::uint32_t>(length);
  if (!prefix.empty()) std::memcpy(node->text, prefix.data(), prefix.size());
  if (n) std::memcpy(node->text + prefix.size(), cursor(), n);
  node->text[length] = '\0';
  consume(n);
  // token clears the whole attribute, so the node is stored after it.
  token(TokHTMLText, pos, length);
  s.attr.textNode = node;
  return TokHTMLText;
}

// The caller rules out the end of input first, because consume(1) would carry the cursor past the
// data.
int Lexer::illegal() {
  char byte = static_cast<char>(peek(0));
  addMessageWithInfo(ctx, kIllegalCharacter, MessageClass::Error, here(), InfoClass::Char, &byte);
  consume(1);
  return kContinue;
}

void Lexer::markTagStart(Position namePos) {
  if (s.pendingTagMark) mark(MarkKind::TagStart, s.pendingTagPos);
  s.pendingTagMark = false;
  mark(MarkKind::TagStart, namePos);
}

int Lexer::endOfInput() {
  if (s.includeDepth > 0) {
    popInclude(*this);
    return kContinue;
  }
  if (s.mode == ScanMode::TEXT) {
    // closeAtEnd may ask for a closing token; finished then stays false, so the next call can
    // arrive here again and ask once more, until the answer is kNoTag.
    TagDecision d = closeAtEnd(ctx);
    if (d.token != kNoTag) {
      token(TokEndUserEnvironment, here(), 0);
      s.attr.ident = d.name;
      s.attr.variant = d.variant;
      return d.token;
    }
  } else {
    addTextMessage(ctx, kUnexpectedEndOfFile, MessageClass::Error, here());
  }
  s.finished = true;
  return token(TokEndOfFile, here(), 0);
}

// ------------------------------------------------------------ interface

void createScanner(RequestContext &ctx) {
  ScannerState *s = poolNew<ScannerState>(ctx);
  std::memset(static_cast<void *>(s), 0, sizeof *s);
  ctx.scanner = s;
}

void releaseScanner(RequestContext &ctx) {
  if (!ctx.scanner) return;
  endScan(ctx);
  ctx.scanner = nullptr;
}

bool openPageSource(RequestContext &ctx, const char *path) {
  endScan(ctx);
  // Registered before opening because the opening takes the file number. If the opening fails,
  // active is still false and nextToken gives only the end-of-file token.
  std::uint16_t file = registerSource(ctx, path, nullptr);
  if (!openFileSource(ctx, path, file)) return false;
  resetScan(ctx, file);
  return true;
}

void openPageTextSource(RequestContext &ctx, const char *path, const char *text, std::size_t length) {
  endScan(ctx);
  std::uint16_t file = registerSource(ctx, path, nullptr);
  openStringSource(ctx, text, length, file);
  resetScan(ctx, file);
}

void openTextSource(RequestContext &ctx, const char *text, std::size_t length) {
  endScan(ctx);
  std::uint16_t file = registerSource(ctx, kDynamicTextName, nullptr, SourceKind::DynamicText);
  openStringSource(ctx, text, length, file);
  resetScan(ctx, file);
}

void beginPageScan(RequestContext &ctx) {
  ScannerState &s = *ctx.scanner;
  s.mode = ScanMode::TEXT;
  s.previousMode = ScanMode::TEXT;
  s.finished = false;
}

void endScan(RequestContext &ctx) {
  ScannerState &s = *ctx.scanner;
  // A second call stops here, so the buffer is freed and the source closed once per scan.
  if (!s.active) return;
  Lexer L{ctx, s};
  while (s.includeDepth > 0) popInclude(L);
  freeBuffer(ctx, s.source.buffer);
  closeSource(ctx);
  s.active = false;
}

int nextToken(RequestContext &ctx) {
  ScannerState &s = *ctx.scanner;
  if (!s.active || s.finished) {
    s.attr = defaultAttribute(TokEndOfFile);
    s.finished = true;
    return TokEndOfFile;
  }
  Lexer L{ctx, s};
  for (;;) {
    // Lets refill drop what earlier rules skipped; otherwise long skipped input would stay in the
    // buffer and make it grow.
    L.forget();
    int token = kModeRules[static_cast<int>(s.mode)](L);
    if (token != kContinue) return token;
  }
}

const TokenAttribute &tokenAttribute(const RequestContext &ctx) { return ctx.scanner->attr; }

TokenAttribute defaultAttribute(int token) {
  TokenAttribute attr{};
  if (token == TokQuotedString || token == TokHTMLItem) attr.text = "";
  return attr;
}
