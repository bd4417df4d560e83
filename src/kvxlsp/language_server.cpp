#include "kvxlsp/language_server.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frontend/tag_keywords.h"
#include "kvxlsp/lsp_framing.h"
#include "kvxlsp/page_index.h"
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

// The protocol's kinds.
enum DiagnosticSeverity { kSeverityError = 1, kSeverityWarning = 2 };
enum SymbolKindNumber { kSymbolClass = 5, kSymbolMethod = 6, kSymbolFunction = 12 };
enum CompletionKind { kCompletionFunction = 3, kCompletionClass = 7, kCompletionKeyword = 14 };
enum MessageType { kMessageInfo = 3 };

struct Document {
  std::string path;
  std::string text;
  PageIndex index;
  std::set<std::string> published; // the files it gave diagnostics to
};

struct Server {
  ServerOptions options;
  std::ostream &out;
  std::map<std::string, Document> documents; // by URI
  bool initialized = false;
  bool shutDown = false;
  bool exited = false;
  bool notedDefaults = false;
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

// The text of a file as the editor has it when it is open, else from disk.
class FileTexts {
public:
  explicit FileTexts(const Server &server) : server_(server) {}
  const LineTable &lines(const std::string &path) {
    auto found = tables_.find(path);
    if (found != tables_.end()) return found->second;
    for (const auto &[uri, document] : server_.documents)
      if (document.path == path) return tables_.emplace(path, LineTable(document.text)).first->second;
    std::ifstream in(path, std::ios::binary);
    std::string &text = texts_[path] = std::string(std::istreambuf_iterator<char>(in), {});
    return tables_.emplace(path, LineTable(text)).first->second;
  }

private:
  const Server &server_;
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
  LineTable lines(document.text);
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

void publish(Server &server, Document &document) {
  FileTexts texts(server);
  std::map<std::string, json> byFile;
  byFile[document.path] = json::array();
  for (const CheckMessage &m : document.index.check.messages) {
    // Text compiled at run time and the like have pseudo names: the page's.
    const std::string &file = m.file.starts_with("/") ? m.file : document.path;
    const LineTable &lines = texts.lines(file);
    json diagnostic = {{"range", rangeJson(lines, m.line, m.column, markedLength(lines, m.line, m.column))},
                       {"severity", m.severity == CheckSeverity::Error ? kSeverityError : kSeverityWarning},
                       {"source", "korvex"},
                       {"message", m.text}};
    byFile[file].push_back(std::move(diagnostic));
  }
  if (document.index.check.verdict == CheckVerdict::ConfigurationError)
    byFile[document.path].push_back({{"range", rangeJson(texts.lines(document.path), 1, 1, 0)},
                                     {"severity", kSeverityError},
                                     {"source", "korvex"},
                                     {"message", "korvex.ini: " + document.index.check.complaint}});
  // Files that had messages before and have none now are cleared.
  for (const std::string &file : document.published)
    if (!byFile.count(file)) byFile[file] = json::array();
  document.published.clear();
  for (auto &[file, diagnostics] : byFile) {
    if (!diagnostics.empty()) document.published.insert(file);
    notify(server, "textDocument/publishDiagnostics", {{"uri", uriFromPath(file)}, {"diagnostics", diagnostics}});
  }
}

void analyse(Server &server, Document &document) {
  document.index = indexPage(server.options.home, document.path, document.text);
  if (document.index.check.origin == ConfigurationOrigin::Defaults && !server.notedDefaults) {
    server.notedDefaults = true;
    notify(server, "window/logMessage", {{"type", kMessageInfo}, {"message", std::string("note: ") + kDefaultsNote}});
  }
  publish(server, document);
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

Result initialize(Server &server, const json &) {
  server.initialized = true;
  json capabilities = {
      {"positionEncoding", "utf-16"},
      {"textDocumentSync", {{"openClose", true}, {"change", 2}, {"save", {{"includeText", false}}}}},
      {"documentSymbolProvider", true},
      {"definitionProvider", true},
      {"hoverProvider", true},
      {"completionProvider", {{"triggerCharacters", {"<"}}}},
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
  Document &document = server.documents[uri];
  document.path = *path;
  document.text = item.at("text").get<std::string>();
  analyse(server, document);
  return std::nullopt;
}

Result didChange(Server &server, const json &params) {
  Document *document = documentOf(server, params);
  if (!document) return std::nullopt;
  for (const json &change : params.at("contentChanges")) applyChange(document->text, change);
  analyse(server, *document);
  return std::nullopt;
}

// A saved file may be an include of any open page: all are checked again.
Result didSave(Server &server, const json &params) {
  if (Document *document = documentOf(server, params); document && params.contains("text"))
    document->text = params.at("text").get<std::string>();
  for (auto &[uri, document] : server.documents) analyse(server, document);
  return std::nullopt;
}

Result didClose(Server &server, const json &params) {
  auto found = server.documents.find(params.at("textDocument").at("uri").get<std::string>());
  if (found == server.documents.end()) return std::nullopt;
  std::set<std::string> files = found->second.published;
  files.insert(found->second.path);
  server.documents.erase(found);
  for (const std::string &file : files)
    notify(server, "textDocument/publishDiagnostics", {{"uri", uriFromPath(file)}, {"diagnostics", json::array()}});
  return std::nullopt;
}

Result documentSymbol(Server &server, const json &params) {
  Document *document = documentOf(server, params);
  json symbols = json::array();
  if (!document) return symbols;
  LineTable lines(document->text);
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
    if (covers(r.at, r.length, p)) return &r;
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
  Document *document = documentOf(server, params);
  if (!document) return json(nullptr);
  BytePosition p = bytePosition(*document, params.at("position"));
  FileTexts texts(server);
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

json markdown(const std::string &code, const std::string &note) {
  return {{"contents", {{"kind", "markdown"}, {"value", "```kvx\n" + code + "\n```\n" + note}}}};
}

Result hover(Server &server, const json &params) {
  Document *document = documentOf(server, params);
  if (!document) return json(nullptr);
  BytePosition p = bytePosition(*document, params.at("position"));
  int symbol = symbolAt(*document, p);
  if (const PageReference *r = referenceAt(*document, p)) {
    if (r->kind == ReferenceKind::Builtin) {
      const BuiltinSummary *b = builtinNamed(r->target);
      if (!b) return json(nullptr);
      return markdown(builtinSignature(*b), "built-in function");
    }
    if (r->kind == ReferenceKind::Include) return markdown("<include \"" + r->target + "\">", "include file");
    symbol = r->symbol;
  }
  if (symbol < 0) return json(nullptr);
  const PageSymbol &s = document->index.symbols[symbol];
  return markdown(s.header, symbolKindWord(s) + " in " + s.at.file + ":" + std::to_string(s.at.line));
}

Result completion(Server &server, const json &params) {
  Document *document = documentOf(server, params);
  json items = json::array();
  if (!document) return items;
  BytePosition p = bytePosition(*document, params.at("position"));
  for (const TagKeyword &keyword : tagKeywords())
    if (keyword.word != "?") items.push_back({{"label", keyword.word}, {"kind", kCompletionKeyword}, {"detail", "tag"}});
  for (const BuiltinSummary &b : builtinSummaries())
    items.push_back({{"label", b.name}, {"kind", kCompletionFunction}, {"detail", builtinSignature(b)}});
  std::set<std::string> offered;
  for (const PageSymbol &s : document->index.symbols) {
    if (s.container >= 0 || !before(s.visibleFrom, p) || !offered.insert(s.name).second) continue;
    int kind = s.kind == SymbolKind::Class ? kCompletionClass : kCompletionFunction;
    items.push_back({{"label", s.name}, {"kind", kind}, {"detail", s.header}});
  }
  return json{{"isIncomplete", false}, {"items", items}};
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
  } catch (const std::exception &e) {
    if (isRequest) answerError(server, id, kInternalError, e.what());
    std::cerr << "kvx-lsp: " << name << ": " << e.what() << "\n";
  }
}

} // namespace

int runLanguageServer(std::istream &in, std::ostream &out, const ServerOptions &options) {
  Server server{options, out, {}};
  while (!server.exited) {
    Frame frame = readFrame(in);
    if (frame.status == FrameStatus::End) break;
    if (frame.status == FrameStatus::BadHeader) {
      std::cerr << "kvx-lsp: message skipped: " << frame.problem << "\n";
      continue;
    }
    handleMessage(server, frame.body);
  }
  return server.shutDown ? 0 : 1;
}
