#include "kvxlsp/language_server.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/general.h"
#include "core/messages.h"
#include "frontend/tag_keywords.h"
#include "kvxlsp/edit_context.h"
#include "kvxlsp/lsp_framing.h"
#include "kvxlsp/page_index.h"
#include "kvxlsp/reference_entries.h"
#include "kvxlsp/text_positions.h"

using json = nlohmann::json;

namespace {

// Error codes of JSON-RPC and the protocol.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kServerNotInitialized = -32002;
constexpr int kRequestFailed = -32803;

// A request that cannot be done as asked; its message says why.
struct RequestFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The protocol's kinds.
enum DiagnosticSeverity { kSeverityError = 1, kSeverityWarning = 2 };
enum SymbolKindNumber { kSymbolClass = 5, kSymbolMethod = 6, kSymbolFunction = 12 };
enum CompletionKind {
  kCompletionMethod = 2,
  kCompletionFunction = 3,
  kCompletionField = 5,
  kCompletionVariable = 6,
  kCompletionClass = 7,
  kCompletionModule = 9,
  kCompletionProperty = 10,
  kCompletionKeyword = 14,
};
enum MessageType { kMessageInfo = 3 };
enum DocumentHighlightKind { kHighlightText = 1 };

// Changes are applied to `text` as they come; the analysis is of the latest
// text once the client pauses, and requests are answered from the last one
// meanwhile.
struct Document {
  std::string path;
  std::string text;
  bool stale = true;         // `text` is newer than the analysis
  unsigned long analysis = 0; // the analysis's number in the server's count; 0 before the first
  std::string analysedText;
  PageIndex index;
  std::map<std::string, json> diagnostics; // by file, of the analysis: the page's own always
};

struct Server {
  ServerOptions options;
  std::ostream &out;
  std::map<std::string, Document> documents{}; // by URI
  std::map<std::string, json> shown{};         // the diagnostics each file was last given
  unsigned long analyses = 0;
  bool relatedInformation = false; // the client shows a diagnostic's related information
  bool initialized = false;
  bool shutDown = false;
  bool exited = false;
  bool notedDefaults = false;
  std::string root{};                                // the site's directory, as the client named it
  std::optional<std::vector<PageCheck>> siteChecks{}; // of the site's pages from their files, while no file is saved
  std::optional<std::map<std::string, PageIndex>> siteIndexes{}; // the same, by page
};

// Text that is not UTF-8 (a page's bytes in a message) is sent replaced.
void send(Server &server, const json &message) {
  writeFrame(server.out, message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void notify(Server &server, const char *method, json params) {
  send(server, {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

void answerError(Server &server, const json &id, int code, const std::string &message) {
  send(server, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// ------------------------------------------------------------ positions

std::string savedText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The texts analyses read: open documents' as analysed, other files' from
// disk (an include's unsaved buffer is not what a page is compiled with).
class FileTexts {
public:
  explicit FileTexts(const Document &document) : documents_{&document} {}
  explicit FileTexts(std::vector<const Document *> documents) : documents_(std::move(documents)) {}
  const LineTable &lines(const std::string &path) {
    auto found = tables_.find(path);
    if (found != tables_.end()) return found->second;
    for (const Document *document : documents_)
      if (path == document->path) return tables_.emplace(path, LineTable(document->analysedText)).first->second;
    return tables_.emplace(path, LineTable(texts_[path] = savedText(path))).first->second;
  }

private:
  std::vector<const Document *> documents_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, LineTable> tables_;
};

json positionJson(TextPosition p) { return {{"line", p.line}, {"character", p.character}}; }

// The range of `length` bytes at a compiler position.
json rangeJson(const LineTable &lines, int line, int column, int length) {
  return {{"start", positionJson(lines.fromByteColumn(line, column))},
          {"end", positionJson(lines.fromByteColumn(line, column + length))}};
}

json locationJson(FileTexts &texts, const SourceSpot &at, int length) {
  return {{"uri", uriFromPath(at.file)}, {"range", rangeJson(texts.lines(at.file), at.line, at.column, length)}};
}

// A message marks the word it points at, at least one character.
int markedLength(const LineTable &lines, int line, int column) {
  std::string_view text = lines.line(static_cast<std::size_t>(std::max(line, 1) - 1));
  auto at = static_cast<std::size_t>(std::max(column, 1) - 1);
  std::size_t end = at;
  while (end < text.size() && isNameByte(text[end])) ++end;
  return static_cast<int>(std::max<std::size_t>(end - at, 1));
}

// The byte position (line and column from 1) in the document of a request's
// position.
struct BytePosition {
  int line;
  int column;
};

BytePosition bytePosition(const Document &document, const json &position) {
  LineTable lines(document.analysedText);
  TextPosition p{position.at("line").get<int>(), position.at("character").get<int>()};
  std::size_t offset = lines.offsetOf(p);
  std::size_t lineStart = lines.offsetOf({p.line, 0});
  return {p.line + 1, static_cast<int>(offset - lineStart) + 1};
}

bool covers(const SourceSpot &at, int length, BytePosition p) {
  return at.line == p.line && p.column >= at.column && p.column <= at.column + length;
}

bool before(const SourceSpot &at, BytePosition p) {
  return at.line < p.line || (at.line == p.line && at.column <= p.column);
}

// ------------------------------------------------------------ documents

Document *documentOf(Server &server, const json &params) {
  auto found = server.documents.find(params.at("textDocument").at("uri").get<std::string>());
  return found == server.documents.end() ? nullptr : &found->second;
}

// The notes the parser adds to a syntax error at its spot.
bool followsSyntaxError(const CheckMessage &m) {
  return m.code == kExpectedTokens || m.code == kRestartPoint || m.code == kTokenInserted;
}

// Text compiled at run time and the like have pseudo names: the page's.
const std::string &fileOf(const Document &document, const CheckMessage &m) {
  return m.file.starts_with("/") ? m.file : document.path;
}

json messageRange(FileTexts &texts, const Document &document, const CheckMessage &m) {
  const LineTable &lines = texts.lines(fileOf(document, m));
  return rangeJson(lines, m.line, m.column, markedLength(lines, m.line, m.column));
}

// A syntax error is one diagnostic: the tokens expected and the repair are
// its related information, or, for a client that does not show that, the
// rest of its message.
void addNotes(const Server &server, FileTexts &texts, const Document &document, json &diagnostic,
              const std::vector<CheckMessage> &notes) {
  if (notes.empty()) return;
  json related = json::array();
  std::string message = diagnostic["message"];
  for (const CheckMessage &m : notes) {
    std::string text = m.text.substr(0, m.text.find_last_not_of(' ') + 1); // the token list ends in a space
    json location = {{"uri", uriFromPath(fileOf(document, m))}, {"range", messageRange(texts, document, m)}};
    related.push_back({{"location", std::move(location)}, {"message", text}});
    message += "; " + text;
  }
  if (server.relatedInformation) diagnostic["relatedInformation"] = std::move(related);
  else diagnostic["message"] = std::move(message);
}

std::map<std::string, json> diagnosticsByFile(const Server &server, const Document &document) {
  FileTexts texts(document);
  std::map<std::string, json> byFile;
  byFile[document.path] = json::array();
  const std::vector<CheckMessage> &messages = document.index.check.messages;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const CheckMessage &m = messages[i];
    json diagnostic = {{"range", messageRange(texts, document, m)},
                       {"severity", m.severity == CheckSeverity::Error ? kSeverityError : kSeverityWarning},
                       {"source", "korvex"},
                       {"message", m.text}};
    if (m.code == kSyntaxError) {
      std::vector<CheckMessage> notes;
      while (i + 1 < messages.size() && followsSyntaxError(messages[i + 1])) notes.push_back(messages[++i]);
      addNotes(server, texts, document, diagnostic, notes);
    }
    byFile[fileOf(document, m)].push_back(std::move(diagnostic));
  }
  if (document.index.check.verdict == CheckVerdict::ConfigurationError)
    byFile[document.path].push_back({{"range", rangeJson(texts.lines(document.path), 1, 1, 0)},
                                     {"severity", kSeverityError},
                                     {"source", "korvex"},
                                     {"message", "korvex.ini: " + document.index.check.complaint}});
  return byFile;
}

// What a file shows: an open file its own analysis's diagnostics (of its
// buffer; none before its first analysis), any other file those of the
// open page whose analysis reached it last.
std::optional<json> diagnosticsShown(const Server &server, const std::string &file) {
  const Document *latest = nullptr;
  for (const auto &[uri, document] : server.documents) {
    if (document.path == file)
      return document.analysis ? std::optional<json>(document.diagnostics.at(file)) : std::nullopt;
    if (document.diagnostics.count(file) && (!latest || document.analysis > latest->analysis)) latest = &document;
  }
  return latest ? latest->diagnostics.at(file) : json::array();
}

// Publishes what the files show where it changed; `always` (the page just
// analysed) in any case.
void refresh(Server &server, const std::set<std::string> &files, const std::string &always = {}) {
  for (const std::string &file : files) {
    std::optional<json> now = diagnosticsShown(server, file);
    if (!now) continue;
    json &before = server.shown[file];
    if (file != always && (before.is_null() ? now->empty() : before == *now)) continue;
    before = *now;
    notify(server, "textDocument/publishDiagnostics", {{"uri", uriFromPath(file)}, {"diagnostics", *now}});
  }
}

std::set<std::string> filesOf(const Document &document) {
  std::set<std::string> files{document.path};
  for (const auto &[file, diagnostics] : document.diagnostics) files.insert(file);
  return files;
}

// The site's pages as they are on disk, checked when first needed.
const std::vector<PageCheck> &siteChecks(Server &server) {
  if (!server.siteChecks) {
    server.siteChecks.emplace();
    for (const std::string &page : pagesBelow(server.root))
      server.siteChecks->push_back(checkPage({server.options.home, page}));
  }
  return *server.siteChecks;
}

// An include's call of a function that a page including it defines first is
// no error: its messages are judged by the site's pages that include it.
void judgeIncludes(Server &server, Document &document) {
  std::vector<CheckMessage> &messages = document.index.check.messages;
  if (server.root.empty() || std::none_of(messages.begin(), messages.end(), dependsOnIncluders)) return;
  std::vector<const PageCheck *> checks{&document.index.check};
  for (const PageCheck &check : siteChecks(server)) checks.push_back(&check);
  std::erase_if(messages, [&](const CheckMessage &m) {
    return !standsInIncluders(m, includersOf(fileOf(document, m), checks));
  });
}

void analyse(Server &server, Document &document) {
  document.analysedText = document.text;
  document.index = indexPage(server.options.home, document.path, document.analysedText);
  judgeIncludes(server, document);
  document.stale = false;
  document.analysis = ++server.analyses;
  if (document.index.check.origin == ConfigurationOrigin::Defaults && !server.notedDefaults) {
    server.notedDefaults = true;
    notify(server, "window/logMessage", {{"type", kMessageInfo}, {"message", std::string("note: ") + kDefaultsNote}});
  }
  std::set<std::string> files = filesOf(document);
  document.diagnostics = diagnosticsByFile(server, document);
  files.merge(filesOf(document));
  refresh(server, files, document.path);
}

// Analyses one document whose text is newer than its analysis; false when
// there is none.
bool analyseStale(Server &server) {
  for (auto &[uri, document] : server.documents)
    if (document.stale) {
      analyse(server, document);
      return true;
    }
  return false;
}

// A request's document with an analysis: the last one, the first one made
// now when there is none yet.
Document *analysedDocumentOf(Server &server, const json &params) {
  Document *document = documentOf(server, params);
  if (document && !document->analysis) analyse(server, *document);
  return document;
}

// Applies one entry of contentChanges: a whole text, or a range replaced.
void applyChange(std::string &text, const json &change) {
  std::string replacement = change.at("text").get<std::string>();
  if (!change.contains("range")) {
    text = std::move(replacement);
    return;
  }
  LineTable lines(text);
  const json &range = change.at("range");
  auto offset = [&](const json &p) {
    return lines.offsetOf({p.at("line").get<int>(), p.at("character").get<int>()});
  };
  std::size_t start = offset(range.at("start")), end = std::max(start, offset(range.at("end")));
  text.replace(start, end - start, replacement);
}

// ------------------------------------------------------------ handlers

using Result = std::optional<json>; // none for notifications

// The semantic token types in the order of NameKind, and the modifiers by bit.
constexpr const char *kTokenTypes[] = {"function", "parameter", "class", "method", "namespace", "variable"};
constexpr const char *kTokenModifiers[] = {"declaration", "defaultLibrary"};

json semanticLegend() { return {{"tokenTypes", kTokenTypes}, {"tokenModifiers", kTokenModifiers}}; }

Result initialize(Server &server, const json &params) {
  server.initialized = true;
  json::json_pointer related("/capabilities/textDocument/publishDiagnostics/relatedInformation");
  server.relatedInformation = params.contains(related) && params[related] == true;
  if (params.contains("rootUri") && params["rootUri"].is_string())
    if (std::optional<std::string> root = pathFromUri(params["rootUri"].get<std::string>()))
      server.root = std::filesystem::path(*root).lexically_normal().string();
  json capabilities = {
      {"positionEncoding", "utf-16"},
      {"textDocumentSync", {{"openClose", true}, {"change", 2}, {"save", {{"includeText", false}}}}},
      {"documentSymbolProvider", true},
      {"definitionProvider", true},
      {"hoverProvider", true},
      {"completionProvider", {{"triggerCharacters", {"<", "."}}}},
      {"signatureHelpProvider", {{"triggerCharacters", {"(", ",", " "}}, {"retriggerCharacters", {"="}}}},
      {"workspaceSymbolProvider", true},
      {"foldingRangeProvider", true},
      {"documentHighlightProvider", true},
      {"referencesProvider", true},
      {"renameProvider", {{"prepareProvider", true}}},
      {"documentLinkProvider", {{"resolveProvider", false}}},
      {"semanticTokensProvider", {{"legend", semanticLegend()}, {"full", true}}},
  };
  return json{{"capabilities", capabilities}, {"serverInfo", {{"name", "kvx-lsp"}}}};
}

Result shutdown(Server &server, const json &) {
  server.shutDown = true;
  return json(nullptr);
}

Result exitServer(Server &server, const json &) {
  server.exited = true;
  return std::nullopt;
}

Result ignored(Server &, const json &) { return std::nullopt; }

Result didOpen(Server &server, const json &params) {
  const json &item = params.at("textDocument");
  std::string uri = item.at("uri").get<std::string>();
  std::optional<std::string> path = pathFromUri(uri);
  if (!path) return std::nullopt; // only files are pages
  std::string text = item.at("text").get<std::string>();
  Document &document = server.documents[uri];
  document.path = *path;
  document.text = std::move(text);
  document.stale = true;
  return std::nullopt;
}

Result didChange(Server &server, const json &params) {
  Document *document = documentOf(server, params);
  if (!document) return std::nullopt;
  for (const json &change : params.at("contentChanges")) applyChange(document->text, change);
  document->stale = true;
  return std::nullopt;
}

// A saved file may be an include of any open page: all are checked again.
Result didSave(Server &server, const json &params) {
  if (Document *document = documentOf(server, params); document && params.contains("text"))
    document->text = params.at("text").get<std::string>();
  for (auto &[uri, document] : server.documents) document.stale = true;
  server.siteChecks.reset();
  server.siteIndexes.reset();
  return std::nullopt;
}

// The files it gave diagnostics to show what is left.
Result didClose(Server &server, const json &params) {
  auto found = server.documents.find(params.at("textDocument").at("uri").get<std::string>());
  if (found == server.documents.end()) return std::nullopt;
  std::set<std::string> files = filesOf(found->second);
  server.documents.erase(found);
  refresh(server, files);
  return std::nullopt;
}

Result documentSymbol(Server &server, const json &params) {
  Document *document = analysedDocumentOf(server, params);
  json symbols = json::array();
  if (!document) return symbols;
  LineTable lines(document->analysedText);
  const std::vector<PageSymbol> &all = document->index.symbols;
  // Methods go under their class. A method comes after its class, so from
  // the last symbol back each one is complete when it is placed.
  std::vector<json> made(all.size());
  auto inPage = [&](int i) { return i >= 0 && all[i].at.file == document->path; };
  for (int i = static_cast<int>(all.size()) - 1; i >= 0; --i) {
    const PageSymbol &s = all[i];
    if (!inPage(i)) continue;
    json range = rangeJson(lines, s.at.line, s.at.column, static_cast<int>(s.name.size()));
    int kind = s.kind == SymbolKind::Class ? kSymbolClass : s.container >= 0 ? kSymbolMethod : kSymbolFunction;
    made[i].update({{"name", s.name}, {"detail", s.header}, {"kind", kind}, {"range", range}, {"selectionRange", range}});
    json &into = inPage(s.container) ? made[s.container]["children"] : symbols;
    if (into.is_null()) into = json::array();
    into.insert(into.begin(), std::move(made[i]));
  }
  return symbols;
}

const PageReference *referenceAt(const Document &document, BytePosition p) {
  for (const PageReference &r : document.index.references)
    if (r.at.file == document.path && covers(r.at, r.length, p)) return &r;
  return nullptr;
}

// The definition whose name stands at the position.
int symbolAt(const Document &document, BytePosition p) {
  const std::vector<PageSymbol> &all = document.index.symbols;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].at.file == document.path && covers(all[i].at, static_cast<int>(all[i].name.size()), p))
      return static_cast<int>(i);
  return -1;
}

Result definition(Server &server, const json &params) {
  Document *document = analysedDocumentOf(server, params);
  if (!document) return json(nullptr);
  BytePosition p = bytePosition(*document, params.at("position"));
  FileTexts texts(*document);
  int symbol = symbolAt(*document, p);
  if (const PageReference *r = referenceAt(*document, p)) {
    if (r->kind == ReferenceKind::Include) {
      if (r->target.empty()) return json(nullptr);
      return json{{"uri", uriFromPath(r->target)}, {"range", rangeJson(texts.lines(r->target), 1, 1, 0)}};
    }
    if (r->kind == ReferenceKind::Symbol) symbol = r->symbol;
  }
  if (symbol < 0) return json(nullptr);
  const PageSymbol &s = document->index.symbols[symbol];
  return locationJson(texts, s.at, static_cast<int>(s.name.size()));
}

const BuiltinSummary *builtinNamed(const std::string &name) {
  for (const BuiltinSummary &b : builtinSummaries())
    if (b.name == name) return &b;
  return nullptr;
}

std::string symbolKindWord(const PageSymbol &s) {
  if (s.kind == SymbolKind::Class) return "class";
  std::string word = s.kind == SymbolKind::Environment ? "environment" : "def";
  return s.container >= 0 ? "method (" + word + ")" : word;
}

json markdown(std::string_view code, std::string_view note) {
  std::string value = "```kvx\n" + std::string(code) + "\n```\n" + std::string(note);
  return {{"contents", {{"kind", "markdown"}, {"value", std::move(value)}}}};
}

// A built-in as its reference entry shows it; from the registry while the
// reference has none.
json builtinHover(const BuiltinSummary &b) {
  if (const ReferenceEntry *entry = referenceEntry(b.name)) return markdown(entry->signature, entry->text);
  return markdown(builtinSignature(b), "built-in function");
}

// The tag word under the position: "if" in "<if", "/if" in "</if".
std::string tagWordAt(const Document &document, BytePosition p) {
  LineTable lines(document.analysedText);
  std::string_view line = lines.line(static_cast<std::size_t>(p.line - 1));
  auto start = static_cast<std::size_t>(std::min<int>(p.column - 1, static_cast<int>(line.size())));
  while (start > 0 && isNameByte(line[start - 1])) --start;
  std::size_t end = start;
  while (end < line.size() && isNameByte(line[end])) ++end;
  if (end == start || start == 0) return {};
  std::string word(line.substr(start, end - start));
  if (line[start - 1] == '/' && start >= 2 && line[start - 2] == '<') return "/" + word;
  return line[start - 1] == '<' ? word : std::string();
}

json tagHover(const std::string &word) {
  const ReferenceEntry *entry = word.empty() ? nullptr : referenceEntry(word);
  return entry ? markdown(entry->signature, entry->text) : json(nullptr);
}

// A completion item's detail and documentation from the reference.
void addEntry(json &item, std::string_view name) {
  if (const ReferenceEntry *entry = referenceEntry(name)) {
    item["detail"] = entry->signature;
    item["documentation"] = {{"kind", "markdown"}, {"value", entry->text}};
  }
}

Result hover(Server &server, const json &params) {
  Document *document = analysedDocumentOf(server, params);
  if (!document) return json(nullptr);
  BytePosition p = bytePosition(*document, params.at("position"));
  int symbol = symbolAt(*document, p);
  if (const PageReference *r = referenceAt(*document, p)) {
    if (r->kind == ReferenceKind::Builtin) {
      const BuiltinSummary *b = builtinNamed(r->target);
      return b ? builtinHover(*b) : json(nullptr);
    }
    if (r->kind == ReferenceKind::Include) return markdown("<include \"" + r->target + "\">", "include file");
    symbol = r->symbol;
  }
  if (symbol < 0) return tagHover(tagWordAt(*document, p));
  const PageSymbol &s = document->index.symbols[symbol];
  return markdown(s.header, symbolKindWord(s) + " in " + s.at.file + ":" + std::to_string(s.at.line));
}

// The site's pages as saved, indexed when first needed; open ones are
// their documents.
const std::map<std::string, PageIndex> &siteIndexes(Server &server) {
  if (!server.siteIndexes) {
    server.siteIndexes.emplace();
    for (const std::string &page : pagesBelow(server.root)) {
      std::string path = std::filesystem::path(page).lexically_normal().string();
      server.siteIndexes->emplace(path, indexPage(server.options.home, path, savedText(path)));
    }
  }
  return *server.siteIndexes;
}

// ------------------------------------------------------------ while typing

// The definition a tag or call names: a global one before a method.
const PageSymbol *symbolNamed(const PageIndex &index, std::string_view name) {
  const PageSymbol *method = nullptr;
  for (const PageSymbol &s : index.symbols) {
    if (s.name != name) continue;
    if (s.container < 0) return &s;
    if (!method) method = &s;
  }
  return method;
}

// Completion and signature help read the text being typed, which may be
// newer than the last analysis; the definitions are the analysis's.
EditContext editContextOf(const Document &document, const json &position) {
  LineTable lines(document.text);
  std::size_t offset = lines.offsetOf({position.at("line").get<int>(), position.at("character").get<int>()});
  std::set<std::string, std::less<>> names;
  for (const PageSymbol &s : document.index.symbols) names.insert(s.name);
  return editContextAt(document.text, offset, [&](std::string_view name) { return names.count(name) > 0; });
}

// Built-ins are named in any case.
const BuiltinSummary *builtinCalled(std::string_view name) {
  for (const BuiltinSummary &b : builtinSummaries())
    if (asciiLowered(b.name) == asciiLowered(name)) return &b;
  return nullptr;
}

// A parameter name without what marks its kind: "out" of "*out".
std::string bareName(const std::string &param) {
  std::size_t start = param.find_first_not_of("*@");
  return start == std::string::npos ? std::string() : param.substr(start);
}

// A signature's label and where each parameter stands in it (UTF-16 units).
struct Signature {
  std::string label;
  std::vector<std::pair<int, int>> params;
  int repeated = -1; // the parameter that "..." after it repeats
  std::string_view documentation;
};

void addParam(Signature &signature, std::size_t start, std::size_t end) {
  signature.params.push_back({utf16Length(signature.label, start), utf16Length(signature.label, end)});
}

// "u_substring(text, start [, length])", "MD5(s1 [, s2, ...] [, base])":
// the names between the parentheses are the parameters in order.
Signature callSignature(std::string label, std::string_view documentation) {
  Signature signature{std::move(label), {}, -1, documentation};
  const std::string &text = signature.label;
  std::size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return signature;
  for (std::size_t at = open + 1; at < close;) {
    if (text.compare(at, 3, "...") == 0) {
      signature.repeated = static_cast<int>(signature.params.size()) - 1;
      at += 3;
    } else if (isNameByte(text[at])) {
      std::size_t end = at;
      while (end < close && isNameByte(text[end])) ++end;
      addParam(signature, at, end);
      at = end;
    } else {
      ++at;
    }
  }
  return signature;
}

// The def's opening tag, each parameter's name marked in it.
Signature defSignature(const PageSymbol &s) {
  Signature signature{s.header, {}, -1, {}};
  std::size_t from = signature.label.find(s.name) + s.name.size();
  for (const std::string &param : s.params) {
    std::string name = param == "..." ? param : bareName(param);
    std::size_t at = signature.label.find(name, from);
    if (at == std::string::npos) break;
    addParam(signature, at, at + name.size());
    from = at + name.size();
  }
  return signature;
}

json signatureHelpJson(const Signature &signature, int active) {
  json params = json::array();
  for (auto [start, end] : signature.params) params.push_back({{"label", {start, end}}});
  json information = {{"label", signature.label}, {"parameters", std::move(params)}};
  if (!signature.documentation.empty())
    information["documentation"] = {{"kind", "markdown"}, {"value", signature.documentation}};
  int count = static_cast<int>(signature.params.size());
  if (active >= count) active = signature.repeated >= 0 ? signature.repeated : count - 1;
  return {{"signatures", {std::move(information)}}, {"activeSignature", 0}, {"activeParameter", std::max(active, 0)}};
}

// In a user tag: the attribute whose value is being typed, or the first
// parameter not given yet that the name being typed begins.
int activeAttribute(const EditContext &c, const PageSymbol &s) {
  auto given = [&](const std::string &name) {
    return std::find(c.attributes.begin(), c.attributes.end(), name) != c.attributes.end();
  };
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    std::string name = bareName(s.params[i]);
    if (c.attribute.empty() ? !given(name) && name.starts_with(c.word) : name == c.attribute)
      return static_cast<int>(i);
  }
  return 0;
}

Result signatureHelp(Server &server, const json &params) {
  Document *document = analysedDocumentOf(server, params);
  if (!document) return json(nullptr);
  EditContext c = editContextOf(*document, params.at("position"));
  if (c.call) {
    if (const BuiltinSummary *b = builtinCalled(c.call->function)) {
      const ReferenceEntry *entry = referenceEntry(b->name);
      Signature signature = entry ? callSignature(std::string(entry->signature), entry->text)
                                  : callSignature(builtinSignature(*b), {});
      return signatureHelpJson(signature, c.call->argument);
    }
    if (const PageSymbol *s = symbolNamed(document->index, c.call->function))
      return signatureHelpJson(defSignature(*s), c.call->argument);
    return json(nullptr);
  }
  if (c.place != EditPlace::Attribute && (c.place != EditPlace::Expression || c.attribute.empty()))
    return json(nullptr);
  const PageSymbol *s = symbolNamed(document->index, c.tag);
  if (!s || s->kind == SymbolKind::Class) return json(nullptr);
  return signatureHelpJson(defSignature(*s), activeAttribute(c, *s));
}

constexpr const char *kScopes[] = {"ff", "gl", "se", "page"};

void addTags(const Document &document, BytePosition p, json &items) {
  for (const TagKeyword &keyword : tagKeywords()) {
    if (keyword.word == "?") continue;
    json item = {{"label", keyword.word}, {"kind", kCompletionKeyword}, {"detail", "tag"}};
    addEntry(item, keyword.word);
    items.push_back(std::move(item));
  }
  std::set<std::string> offered;
  for (const PageSymbol &s : document.index.symbols) {
    if (s.container >= 0 || !before(s.visibleFrom, p) || !offered.insert(s.name).second) continue;
    int kind = s.kind == SymbolKind::Class ? kCompletionClass : kCompletionFunction;
    items.push_back({{"label", s.name}, {"kind", kind}, {"detail", s.header}});
  }
}

void addAttributes(const Document &document, const EditContext &c, json &items) {
  const PageSymbol *s = symbolNamed(document.index, c.tag);
  if (!s) return;
  for (const std::string &param : s->params) {
    std::string name = bareName(param);
    if (name.empty() || name == "..." || std::count(c.attributes.begin(), c.attributes.end(), name)) continue;
    items.push_back({{"label", name}, {"kind", kCompletionProperty}, {"detail", s->header}});
  }
}

void addExpressionNames(const Document &document, BytePosition p, json &items) {
  for (const BuiltinSummary &b : builtinSummaries()) {
    json item = {{"label", b.name}, {"kind", kCompletionFunction}, {"detail", builtinSignature(b)}};
    addEntry(item, b.name);
    items.push_back(std::move(item));
  }
  std::set<std::string> offered;
  for (const PageSymbol &s : document.index.symbols) {
    if (s.container >= 0 || s.kind == SymbolKind::Environment || !before(s.visibleFrom, p) ||
        !offered.insert(s.name).second)
      continue;
    int kind = s.kind == SymbolKind::Class ? kCompletionClass : kCompletionFunction;
    items.push_back({{"label", s.name}, {"kind", kind}, {"detail", s.header}});
  }
  for (const std::string &name : document.index.variables)
    items.push_back({{"label", name}, {"kind", kCompletionVariable}});
  for (const char *scope : kScopes)
    items.push_back({{"label", scope}, {"kind", kCompletionModule}, {"detail", "scope"}});
}

// After a scope and a dot the fields the page and the site's pages use
// with it; after any other name the methods of the page's classes.
void addFields(Server &server, const Document &document, const std::string &owner, json &items) {
  std::set<std::string> names;
  if (std::find(std::begin(kScopes), std::end(kScopes), owner) == std::end(kScopes)) {
    for (const PageSymbol &s : document.index.symbols)
      if (s.container >= 0 && names.insert(s.name).second)
        items.push_back({{"label", s.name}, {"kind", kCompletionMethod}, {"detail", s.header}});
    return;
  }
  auto take = [&](const PageIndex &index) {
    if (auto found = index.scopeFields.find(owner); found != index.scopeFields.end())
      names.insert(found->second.begin(), found->second.end());
  };
  take(document.index);
  if (!server.root.empty())
    for (const auto &[path, index] : siteIndexes(server)) take(index);
  for (const std::string &name : names) items.push_back({{"label", name}, {"kind", kCompletionField}});
}

// What may stand where the cursor is: tags after <, a user tag's
// attributes, names in expressions, fields after a dot.
Result completion(Server &server, const json &params) {
  Document *document = analysedDocumentOf(server, params);
  json items = json::array();
  if (!document) return items;
  BytePosition p = bytePosition(*document, params.at("position"));
  EditContext c = editContextOf(*document, params.at("position"));
  switch (c.place) {
  case EditPlace::TagName: addTags(*document, p, items); break;
  case EditPlace::Attribute: addAttributes(*document, c, items); break;
  case EditPlace::Expression: addExpressionNames(*document, p, items); break;
  case EditPlace::Field: addFields(server, *document, c.owner, items); break;
  default: break;
  }
  return json{{"isIncomplete", false}, {"items", items}};
}

// ------------------------------------------------------------ a name's uses

// A definition as every analysis names it: by its file, class and name,
// which, unlike its position, do not shift while a file is edited.
struct SymbolKey {
  std::string file;
  std::string container; // the class of a method
  std::string name;
  auto operator<=>(const SymbolKey &) const = default;
};

SymbolKey keyOf(const PageIndex &index, int symbol) {
  const PageSymbol &s = index.symbols[symbol];
  return {s.at.file, s.container >= 0 ? index.symbols[s.container].name : "", s.name};
}

// The definition named at the position (its own name or a call of it) and
// where the name stands; symbol -1 when there is none.
struct NamedSymbol {
  int symbol = -1;
  SourceSpot at;
  int length = 0;
};

NamedSymbol symbolNamedAt(const Document &document, BytePosition p) {
  if (const PageReference *r = referenceAt(document, p); r && r->kind == ReferenceKind::Symbol && r->symbol >= 0)
    return {r->symbol, r->at, r->length};
  int symbol = symbolAt(document, p);
  if (symbol < 0) return {};
  const PageSymbol &s = document.index.symbols[symbol];
  return {symbol, s.at, static_cast<int>(s.name.size())};
}

struct Occurrence {
  SourceSpot at;
  int length = 0;
  bool definition = false;
};

struct Uses {
  std::vector<Occurrence> all;                           // in file and position order
  std::set<std::pair<std::string, std::string>> classes; // file and class of every method of the name
  std::optional<SourceSpot> dispatched;                  // an x.m() call of a method of the name
  std::string unsavedUse; // a file whose buffer is not as saved, where other analyses see a use
};

// Gathers where `key` is defined and used from analyses, each place once.
class UseCollector {
public:
  explicit UseCollector(SymbolKey key, std::set<std::string> unsaved = {})
      : key_(std::move(key)), unsaved_(std::move(unsaved)) {}

  // The analysis of page `path`. A file whose buffer is not what is saved
  // speaks for itself: its positions are its own analysis's.
  void collect(const std::string &path, const PageIndex &index) {
    auto take = [&](const SourceSpot &at, int length, bool definition) {
      if (at.file == path || !unsaved_.count(at.file))
        found_.try_emplace({at.file, at.line, at.column}, at, length, definition);
      else if (uses_.unsavedUse.empty()) uses_.unsavedUse = at.file;
    };
    for (std::size_t i = 0; i < index.symbols.size(); ++i) {
      SymbolKey k = keyOf(index, static_cast<int>(i));
      if (k == key_) take(index.symbols[i].at, static_cast<int>(key_.name.size()), true);
      if (!k.container.empty() && k.name == key_.name) uses_.classes.insert({k.file, k.container});
    }
    for (const PageReference &r : index.references) {
      if (r.kind != ReferenceKind::Symbol || r.symbol < 0) continue;
      SymbolKey k = keyOf(index, r.symbol);
      if (r.dispatched && k.name == key_.name && !uses_.dispatched) uses_.dispatched = r.at;
      if (k == key_) take(r.at, r.length, false);
    }
  }

  Uses uses() && {
    for (auto &[spot, occurrence] : found_) uses_.all.push_back(std::move(occurrence));
    return std::move(uses_);
  }

private:
  SymbolKey key_;
  std::set<std::string> unsaved_;
  Uses uses_;
  std::map<std::tuple<std::string, int, int>, Occurrence> found_;
};

// Where `key` is defined and used: in every open document's analysis and
// every other page of the site as saved.
Uses usesOf(Server &server, const SymbolKey &key) {
  std::set<std::string> open, unsaved;
  for (auto &[uri, document] : server.documents) {
    if (!document.analysis) analyse(server, document);
    open.insert(document.path);
    if (document.analysedText != savedText(document.path)) unsaved.insert(document.path);
  }
  UseCollector collector(key, std::move(unsaved));
  for (const auto &[uri, document] : server.documents) collector.collect(document.path, document.index);
  if (!server.root.empty())
    for (const auto &[path, index] : siteIndexes(server))
      if (!open.count(path)) collector.collect(path, index);
  return std::move(collector).uses();
}

std::vector<const Document *> openDocuments(const Server &server) {
  std::vector<const Document *> all;
  for (const auto &[uri, document] : server.documents) all.push_back(&document);
  return all;
}

// The name's uses in the document: of a def, environment, class or method,
// or of a built-in.
Result documentHighlight(Server &server, const json &params) {
  Document *document = analysedDocumentOf(server, params);
  json highlights = json::array();
  if (!document) return highlights;
  BytePosition p = bytePosition(*document, params.at("position"));
  LineTable lines(document->analysedText);
  auto mark = [&](const SourceSpot &at, int length) {
    if (at.file == document->path)
      highlights.push_back({{"range", rangeJson(lines, at.line, at.column, length)}, {"kind", kHighlightText}});
  };
  const PageReference *r = referenceAt(*document, p);
  if (r && r->kind == ReferenceKind::Builtin) {
    for (const PageReference &use : document->index.references)
      if (use.kind == ReferenceKind::Builtin && use.target == r->target) mark(use.at, use.length);
    return highlights;
  }
  int symbol = symbolNamedAt(*document, p).symbol;
  if (symbol < 0) return highlights;
  UseCollector collector(keyOf(document->index, symbol));
  collector.collect(document->path, document->index);
  for (const Occurrence &o : std::move(collector).uses().all) mark(o.at, o.length);
  return highlights;
}

Result references(Server &server, const json &params) {
  Document *document = analysedDocumentOf(server, params);
  json locations = json::array();
  if (!document) return locations;
  int symbol = symbolNamedAt(*document, bytePosition(*document, params.at("position"))).symbol;
  if (symbol < 0) return locations;
  json::json_pointer declaration("/context/includeDeclaration");
  bool withDefinition = !params.contains(declaration) || params[declaration] == true;
  Uses uses = usesOf(server, keyOf(document->index, symbol));
  FileTexts texts(openDocuments(server));
  for (const Occurrence &o : uses.all)
    if (withDefinition || !o.definition) locations.push_back(locationJson(texts, o.at, o.length));
  return locations;
}

struct RenameTarget {
  Document *document;
  NamedSymbol name;
};

RenameTarget renameTarget(Server &server, const json &params) {
  Document *document = analysedDocumentOf(server, params);
  if (!document) throw RequestFailed("The document is not open");
  NamedSymbol name = symbolNamedAt(*document, bytePosition(*document, params.at("position")));
  if (name.symbol < 0) throw RequestFailed("No def, environment, class or method is named here");
  return {document, name};
}

// x.m() calls the m of the object's class at run time: a method whose name
// several classes define is not renamed in one of them.
void refuseComputed(const SymbolKey &key, const Uses &uses) {
  if (key.container.empty() || !uses.dispatched || uses.classes.size() < 2) return;
  throw RequestFailed("Cannot rename " + key.name + ": which class's " + key.name + " the call at " +
                      uses.dispatched->file + ":" + std::to_string(uses.dispatched->line) +
                      " runs is decided at run time, and " + std::to_string(uses.classes.size()) +
                      " classes define it");
}

Result prepareRename(Server &server, const json &params) {
  RenameTarget target = renameTarget(server, params);
  SymbolKey key = keyOf(target.document->index, target.name.symbol);
  refuseComputed(key, usesOf(server, key));
  LineTable lines(target.document->analysedText);
  json range = rangeJson(lines, target.name.at.line, target.name.at.column, target.name.length);
  return json{{"range", std::move(range)}, {"placeholder", key.name}};
}

bool isName(std::string_view text) {
  return !text.empty() && !(text[0] >= '0' && text[0] <= '9') && std::all_of(text.begin(), text.end(), isNameByte);
}

Result rename(Server &server, const json &params) {
  std::string newName = params.at("newName").get<std::string>();
  if (!isName(newName)) throw RequestFailed("Not a name: \"" + newName + "\"");
  RenameTarget target = renameTarget(server, params);
  SymbolKey key = keyOf(target.document->index, target.name.symbol);
  Uses uses = usesOf(server, key);
  refuseComputed(key, uses);
  // Where its own analysis cannot see a use, the saved text's position is all there is.
  if (!uses.unsavedUse.empty())
    throw RequestFailed("Save " + uses.unsavedUse + " first: its uses of " + key.name +
                        " are known from the pages that include it, as saved");
  FileTexts texts(openDocuments(server));
  json changes = json::object();
  for (const Occurrence &o : uses.all) {
    json range = rangeJson(texts.lines(o.at.file), o.at.line, o.at.column, o.length);
    changes[uriFromPath(o.at.file)].push_back({{"range", std::move(range)}, {"newText", newName}});
  }
  return json{{"changes", changes}};
}

// The query's characters in order, in any case: "gtt" finds getTotal.
bool matchesQuery(std::string_view query, std::string_view name) {
  std::string wanted = asciiLowered(query), lowered = asciiLowered(name);
  std::size_t at = 0;
  for (char c : lowered)
    if (at < wanted.size() && c == wanted[at]) ++at;
  return at == wanted.size();
}

// The definitions of the site's pages and their includes, and of the open
// documents: an open file's from its own analysis.
Result workspaceSymbol(Server &server, const json &params) {
  std::string query = params.value("query", "");
  std::set<std::string> open;
  for (auto &[uri, document] : server.documents) {
    if (!document.analysis) analyse(server, document);
    open.insert(document.path);
  }
  FileTexts texts(openDocuments(server));
  std::map<std::tuple<std::string, int, int>, json> found;
  auto take = [&](const std::string &path, const PageIndex &index) {
    for (const PageSymbol &s : index.symbols) {
      if ((s.at.file != path && open.count(s.at.file)) || !matchesQuery(query, s.name)) continue;
      int kind = s.kind == SymbolKind::Class ? kSymbolClass : s.container >= 0 ? kSymbolMethod : kSymbolFunction;
      json location = locationJson(texts, s.at, static_cast<int>(s.name.size()));
      json symbol = {{"name", s.name}, {"kind", kind}, {"location", std::move(location)}};
      if (s.container >= 0) symbol["containerName"] = index.symbols[s.container].name;
      found.try_emplace({s.at.file, s.at.line, s.at.column}, std::move(symbol));
    }
  };
  for (const auto &[uri, document] : server.documents) take(document.path, document.index);
  if (!server.root.empty())
    for (const auto &[path, index] : siteIndexes(server))
      if (!open.count(path)) take(path, index);
  json symbols = json::array();
  for (auto &[at, symbol] : found) symbols.push_back(std::move(symbol));
  return symbols;
}

// Include names that name a file found lead to it.
Result documentLink(Server &server, const json &params) {
  Document *document = analysedDocumentOf(server, params);
  json links = json::array();
  if (!document) return links;
  LineTable lines(document->analysedText);
  for (const PageReference &r : document->index.references)
    if (r.kind == ReferenceKind::Include && !r.target.empty())
      links.push_back(
          {{"range", rangeJson(lines, r.at.line, r.at.column, r.length)}, {"target", uriFromPath(r.target)}});
  return links;
}

// A block folds up to the line before its closing tag, which stays in
// sight; a comment folds whole.
Result foldingRange(Server &server, const json &params) {
  Document *document = analysedDocumentOf(server, params);
  json ranges = json::array();
  if (!document) return ranges;
  for (const PageFold &fold : document->index.folds) {
    int end = fold.comment ? fold.endLine - 1 : fold.endLine - 2;
    if (end <= fold.startLine - 1) continue;
    json range = {{"startLine", fold.startLine - 1}, {"endLine", end}};
    if (fold.comment) range["kind"] = "comment";
    ranges.push_back(std::move(range));
  }
  return ranges;
}

// The page's names, each as five numbers: its line and start relative to
// the name before it, its length, type and modifiers; in UTF-16 units.
Result semanticTokens(Server &server, const json &params) {
  Document *document = analysedDocumentOf(server, params);
  json data = json::array();
  if (!document) return json{{"data", data}};
  LineTable lines(document->analysedText);
  TextPosition last;
  for (const PageName &n : document->index.names) {
    TextPosition start = lines.fromByteColumn(n.line, n.column);
    TextPosition end = lines.fromByteColumn(n.line, n.column + n.length);
    if (end.line != start.line || end.character <= start.character) continue;
    int modifiers = (n.declaration ? 1 : 0) | (n.builtin ? 2 : 0);
    int character = start.line == last.line ? start.character - last.character : start.character;
    data.insert(data.end(), {start.line - last.line, character, end.character - start.character,
                             static_cast<int>(n.kind), modifiers});
    last = start;
  }
  return json{{"data", data}};
}

struct Method {
  std::string_view name;
  Result (*handler)(Server &, const json &);
};

constexpr Method kMethods[] = {
    {"initialize", initialize},
    {"initialized", ignored},
    {"shutdown", shutdown},
    {"exit", exitServer},
    {"textDocument/didOpen", didOpen},
    {"textDocument/didChange", didChange},
    {"textDocument/didSave", didSave},
    {"textDocument/didClose", didClose},
    {"textDocument/documentSymbol", documentSymbol},
    {"textDocument/definition", definition},
    {"textDocument/hover", hover},
    {"textDocument/completion", completion},
    {"textDocument/signatureHelp", signatureHelp},
    {"workspace/symbol", workspaceSymbol},
    {"textDocument/foldingRange", foldingRange},
    {"textDocument/documentHighlight", documentHighlight},
    {"textDocument/references", references},
    {"textDocument/prepareRename", prepareRename},
    {"textDocument/rename", rename},
    {"textDocument/documentLink", documentLink},
    {"textDocument/semanticTokens/full", semanticTokens},
};

const Method *findMethod(std::string_view name) {
  for (const Method &m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

void handleMessage(Server &server, const std::string &body) {
  json message = json::parse(body, nullptr, false);
  if (message.is_discarded()) return answerError(server, nullptr, kParseError, "Parse error");
  bool isRequest = message.is_object() && message.contains("id");
  json id = isRequest ? message["id"] : json(nullptr);
  if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
    // Answers to requests of ours (we send none) and other junk.
    if (!message.is_object() || !message.contains("result")) answerError(server, id, kInvalidRequest, "Invalid Request");
    return;
  }
  std::string name = message["method"].get<std::string>();
  const Method *method = findMethod(name);
  if (!method) {
    if (isRequest) answerError(server, id, kMethodNotFound, "Method not found: " + name);
    return;
  }
  if (!server.initialized && name != "initialize" && name != "exit") {
    if (isRequest) answerError(server, id, kServerNotInitialized, "Server not initialized");
    return;
  }
  if (server.shutDown && name != "exit") {
    if (isRequest) answerError(server, id, kInvalidRequest, "Server is shut down");
    return;
  }
  try {
    json params = message.contains("params") ? message["params"] : json::object();
    Result result = method->handler(server, params);
    if (isRequest) send(server, {{"jsonrpc", "2.0"}, {"id", id}, {"result", result ? *result : json(nullptr)}});
  } catch (const json::exception &e) {
    if (isRequest) answerError(server, id, kInvalidParams, std::string("Invalid params: ") + e.what());
    else std::cerr << "kvx-lsp: " << name << ": invalid params: " << e.what() << "\n";
  } catch (const RequestFailed &e) {
    if (isRequest) answerError(server, id, kRequestFailed, e.what());
  } catch (const std::exception &e) {
    if (isRequest) answerError(server, id, kInternalError, e.what());
    std::cerr << "kvx-lsp: " << name << ": " << e.what() << "\n";
  }
}

} // namespace

int runLanguageServer(std::istream &in, std::ostream &out, const ServerOptions &options) {
  Server server{options, out};
  FrameReader reader(in);
  while (!server.exited) {
    // Whatever has arrived is read first: a change waiting makes an
    // analysis of the text before it superfluous.
    while (!reader.waiting() && analyseStale(server)) {}
    Frame frame = reader.next();
    if (frame.status == FrameStatus::End) break;
    if (frame.status == FrameStatus::BadHeader) {
      std::cerr << "kvx-lsp: message skipped: " << frame.problem << "\n";
      continue;
    }
    if (!frame.problem.empty()) std::cerr << "kvx-lsp: " << frame.problem << "\n";
    handleMessage(server, frame.body);
  }
  return server.shutDown ? 0 : 1;
}
