// Static includes: <include name> splices the named file into the token
// stream. The name is checked under `secure`, searched along the include
// path, and the file is read on the include stack; at its end the scanner
// goes on after the include tag.
#include <string>

#include "config/ini_file.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/environment.h"
#include "core/errors.h"
#include "frontend/definitions.h"
#include "frontend/scanner_internal.h"
#include "frontend/search_path.h"

namespace {

bool isNameByte(int c) {
  return c != kEnd && !isWhite(c) && c != '"' && c != '\'' && c != ';' && c != '>';
}

// name, "name" or 'name', an optional /, white space, >: the length up to
// the white space (the name part), and the whole length; false for none.
bool matchIncludeName(Lexer &L, std::size_t &nameLength, std::size_t &total) {
  std::size_t k = 0;
  int quote = L.peek(0);
  if (quote == '"' || quote == '\'') {
    k = 1;
    while (isNameByte(L.peek(k))) ++k;
    if (k == 1 || L.peek(k) != quote) return false;
    ++k;
    if (L.peek(k) == '/') ++k;
  } else {
    while (isNameByte(L.peek(k))) ++k;
    if (k == 0) return false;
  }
  std::size_t white = L.whiteLength(k);
  if (L.peek(k + white) != '>') return false;
  nameLength = k;
  total = k + white + 1;
  return true;
}

// A trailing / and a pair of like quotes come off.
std::string includeName(std::string name) {
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
    name = name.substr(1, name.size() - 2);
  return name;
}

// Included before under exactly this name (the latest entry decides), by a
// file that holds <includeonce>.
bool includedOnce(const RequestContext &ctx, const std::string &name) {
  const SourceFiles &table = *ctx.sources;
  for (std::size_t i = table.count; i > 0; --i) {
    const SourceFile &entry = table.entries[i - 1];
    if (entry.includeName && name == entry.includeName) return entry.includeOnce;
  }
  return false;
}

SearchResult searchInclude(const RequestContext &ctx, const Configuration &config, const std::string &name) {
  if (ctx.errors->componentLevel > 0)
    if (auto debugPath = config.text(Option::Debugpath)) {
      SearchResult result = searchPath(*debugPath, name);
      if (result.status == SearchStatus::Found) return result;
    }
  return searchPath(config.text(Option::Include).value_or(""), name);
}

void reportNotFound(Lexer &L, SearchStatus status, const Configuration &config, const std::string &name) {
  Position lineStart{L.here().line, 1, L.s.source.file};
  std::string path(config.text(Option::Include).value_or(""));
  addTextMessageWithInfo(L.ctx, searchStatusText(status), MessageClass::Error, lineStart, InfoClass::Text,
                         name.c_str());
  addTextMessageWithInfo(L.ctx, kIncludePathIs, MessageClass::Information, lineStart, InfoClass::DirectoryList,
                         path.c_str());
}

bool pushInclude(Lexer &L, const std::string &path, std::uint16_t file) {
  std::uint64_t start = L.ctx.profile ? profileClock() : 0;
  if (!openFileSource(L.ctx, path.c_str(), file)) return false;
  if (L.ctx.profile) profileFileTime(L.ctx.profile->includes, path, start);
  ScannerState &s = L.s;
  s.includes[s.includeDepth++] = s.source;
  s.source = SourceScan{};
  startBuffer(L.ctx, s.source.buffer);
  s.source.line = 1;
  s.source.file = file;
  L.setMode(ScanMode::TEXT);
  return true;
}

int includeFile(Lexer &L, const std::string &name, Position namePos) {
  const Configuration &config = configurationInForce(L.ctx);
  if (auto complaint = includeNameComplaint(config, name))
    addTextMessageWithInfo(L.ctx, complaint->data(), MessageClass::Fatal, namePos, InfoClass::Text, name.c_str());
  // Text compiled at run time includes nothing.
  if (L.ctx.definitions->runTimeText || includedOnce(L.ctx, name)) return kContinue;
  SearchResult found = searchInclude(L.ctx, config, name);
  if (found.status != SearchStatus::Found) {
    reportNotFound(L, found.status, config, name);
    return kContinue;
  }
  if (!roomForSource(L.ctx)) addTextMessage(L.ctx, kIncludeTooDeep, MessageClass::Fatal, namePos);
  std::uint16_t file = registerSource(L.ctx, found.path.c_str(), name.c_str());
  if (L.ctx.errors->sourceMarking) addSourceMarkText(L.ctx, MarkKind::IncludeName, namePos, 0, name.c_str());
  if (!pushInclude(L, found.path, file)) reportNotFound(L, SearchStatus::NotFound, config, name);
  return kContinue;
}

// No name matches here, nor at any later byte of the same run of name
// bytes (each would end where this one ends): all are reported at once.
int illegalName(Lexer &L) {
  std::size_t run = 0;
  while (isNameByte(L.peek(run))) ++run;
  for (std::size_t i = 0; i < (run ? run : 1); ++i) L.illegal();
  return kContinue;
}

} // namespace

int scanIncludeName(Lexer &L) {
  std::size_t blanks = 0;
  while (isBlank(L.peek(blanks))) ++blanks;
  if (blanks) {
    L.consume(blanks);
    L.forget();
  }
  if (L.peek(0) == kEnd) return L.endOfInput();
  std::size_t nameLength = 0, total = 0;
  if (!matchIncludeName(L, nameLength, total)) return illegalName(L);
  Position namePos = L.here();
  std::string name = includeName(std::string(L.cursor(), nameLength));
  L.consume(total);
  L.setMode(ScanMode::TEXT);
  return includeFile(L, name, namePos);
}

void popInclude(Lexer &L) {
  ScannerState &s = L.s;
  freeBuffer(L.ctx, s.source.buffer);
  closeSource(L.ctx);
  s.source = s.includes[--s.includeDepth];
  L.setMode(ScanMode::TEXT);
}
