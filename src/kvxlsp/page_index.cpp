#include "kvxlsp/page_index.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>

#include "builtins/registry.h"
#include "codegen/page_compile.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/idents.h"
#include "core/messages.h"
#include "core/predefined_idents.h"
#include "debug/tree_children.h"
#include "frontend/definitions.h"
#include "frontend/search_path.h"
#include "frontend/tags.h"
#include "kvxlsp/text_positions.h"
#include "server/context_setup.h"

namespace {

// Include paths name files as "dir/./part.html": editors know them without the dot.
std::string normalPath(const std::string &path) { return std::filesystem::path(path).lexically_normal().string(); }

// The lines of the files the walk looks into: the page's from the editor,
// the others from disk, each read once.
class SourceTexts {
public:
  SourceTexts(const std::string &page, std::string_view text) : page_(page), pageLines_(text) {}
  std::string_view line(const std::string &file, int line) {
    auto row = static_cast<std::size_t>(std::max(line, 1) - 1);
    if (file == page_) return pageLines_.line(row);
    auto found = files_.find(file);
    if (found == files_.end()) {
      std::ifstream in(file, std::ios::binary);
      auto text = std::make_unique<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      LineTable lines(*text);
      found = files_.emplace(file, File{std::move(text), std::move(lines)}).first;
    }
    return found->second.lines.line(row);
  }

private:
  struct File {
    std::unique_ptr<std::string> text; // where the table points
    LineTable lines;
  };
  const std::string &page_;
  LineTable pageLines_;
  std::unordered_map<std::string, File> files_;
};

// The column (from 1) of `name` as a whole word on its line at or after
// `column`; 0 when it is not there.
int findName(std::string_view line, int column, std::string_view name) {
  if (name.empty()) return 0;
  for (std::size_t at = line.find(name, std::max(column, 1) - 1); at != std::string_view::npos;
       at = line.find(name, at + 1)) {
    bool startsWord = at == 0 || !isNameByte(line[at - 1]);
    bool endsWord = at + name.size() >= line.size() || !isNameByte(line[at + name.size()]);
    if (startsWord && endsWord) return static_cast<int>(at) + 1;
  }
  return 0;
}

// The opening tag around a definition's keyword: from its < to the first >.
std::string openingTag(std::string_view line, int column) {
  std::size_t start = line.rfind('<', std::max(column, 1) - 1);
  if (start == std::string_view::npos) return {};
  std::size_t end = line.find('>', start);
  return std::string(line.substr(start, end == std::string_view::npos ? line.size() - start : end - start + 1));
}

class Indexer {
public:
  Indexer(RequestContext &ctx, PageIndex &index, const std::string &page, std::string_view text)
      : ctx_(ctx), index_(index), page_(page), texts_(page, text) {}

  void walkList(Node *n) {
    for (; n; n = n->next) walk(n);
  }

  // Includes and folds from the scanner's marks, so they fall where the
  // compiler sees tags and comments.
  void collectMarks() {
    for (const Message *m = ctx_.errors->messageHead; m; m = m->next) {
      if (!inPage(m->pos)) continue;
      switch (static_cast<MarkKind>(m->form)) {
      case MarkKind::IncludeName: addInclude(*m); break;
      case MarkKind::TagStart: addTagFold(m->pos); break;
      case MarkKind::CommentStart: commentStart_ = m->pos.line; break;
      case MarkKind::CommentEnd:
        if (commentStart_ && m->pos.line > commentStart_) index_.folds.push_back({commentStart_, m->pos.line, true});
        commentStart_ = 0;
        break;
      default: break;
      }
    }
  }

private:
  void addInclude(const Message &m) {
    if (!m.info) return;
    std::string_view includePath = configurationInForce(ctx_).text(Option::Include).value_or("");
    std::string name = m.info;
    SearchResult found = searchPath(includePath, name);
    // The mark stands at the quote before a quoted name.
    SourceSpot at = spot(m.pos);
    std::size_t column = texts_.line(page_, at.line).find(name, static_cast<std::size_t>(at.column - 1));
    if (column != std::string_view::npos) at.column = static_cast<int>(column) + 1;
    index_.references.push_back({std::move(at), static_cast<int>(name.size()), ReferenceKind::Include, -1,
                                 found.status == SearchStatus::Found ? normalPath(found.path) : ""});
  }

  // A tag is marked at its < and at its name ("if", "/if"); a block's
  // opening is paired with the next closing of its name.
  void addTagFold(Position pos) {
    std::string_view line = texts_.line(page_, pos.line);
    auto at = static_cast<std::size_t>(pos.column - 1);
    if (at >= line.size() || line[at] == '<') return;
    bool closing = line[at] == '/';
    std::size_t start = closing ? at + 1 : at, end = start;
    while (end < line.size() && isNameByte(line[end])) ++end;
    std::string_view name = line.substr(start, end - start);
    if (!isFoldedBlock(name)) return;
    if (!closing) {
      openBlocks_.emplace_back(std::string(name), pos.line);
      return;
    }
    auto open = std::find_if(openBlocks_.rbegin(), openBlocks_.rend(), [&](const auto &b) { return b.first == name; });
    if (open == openBlocks_.rend()) return;
    if (pos.line > open->second) index_.folds.push_back({open->second, pos.line, false});
    openBlocks_.erase(std::next(open).base(), openBlocks_.end());
  }

  static bool isFoldedBlock(std::string_view name) {
    constexpr std::string_view kBlocks[] = {"def", "defenv", "defclass", "if", "while", "for", "forin", "dbquery"};
    return std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
  }

  bool inPage(Position pos) const { return pos.file != 0 && sourceFileName(ctx_, pos.file) == page_; }
  SourceSpot spot(Position pos) const { return {normalPath(sourceFileName(ctx_, pos.file)), pos.line, pos.column}; }
  std::string nameOf(Ident name) const {
    const char *text = identText(ctx_, name);
    return text ? text : "";
  }

  void notePosition(Position pos) {
    if (inPage(pos)) pageReached_ = pos;
  }

  void addSymbol(Node *record, Ident ident, SymbolKind kind) {
    SourceSpot at = spot(record->pos);
    std::string name = nameOf(ident);
    std::string_view line = texts_.line(at.file, at.line);
    // The name follows the keyword: past the tag's own word.
    int keyword = at.column;
    while (keyword <= static_cast<int>(line.size()) && (line[keyword - 1] == '<' || isNameByte(line[keyword - 1])))
      ++keyword;
    if (int column = findName(line, keyword, name)) at.column = column;
    int container = classes_.empty() ? -1 : classes_.back();
    PageSymbol symbol{name, kind, at, openingTag(line, record->pos.column), container,
                      {page_, pageReached_.line, pageReached_.column}, {}};
    symbolOf_[record] = static_cast<int>(index_.symbols.size());
    index_.symbols.push_back(std::move(symbol));
  }

  // A name as it stands in the page or an include, once however often the
  // include is read.
  void addReference(Position pos, Ident ident, ReferenceKind kind, int symbol, std::string target = {},
                    bool dispatched = false) {
    if (pos.file == 0) return;
    SourceSpot at = spot(pos);
    if (!at.file.starts_with("/")) return; // text compiled at run time
    std::string name = nameOf(ident);
    at.column = findName(texts_.line(inPage(pos) ? page_ : at.file, at.line), pos.column, name);
    if (!at.column || !referenced_.insert({at.file, at.line, at.column}).second) return;
    index_.references.push_back({std::move(at), static_cast<int>(name.size()), kind, symbol, std::move(target),
                                 dispatched});
  }

  int symbolIndex(Node *record) const {
    auto found = symbolOf_.find(record);
    return found == symbolOf_.end() ? -1 : found->second;
  }

  // The definition a user tag call reaches: a global one, or a method of
  // the node's class or of the class around the call.
  Node *calledDefinition(const UserCallNode &call) const {
    if (call.classRecord) return call.classRecord;
    unsigned variant = call.header.kind;
    if (variant == kCallGlobal || variant == kCallGlobalClass) return globalDefinition(ctx_, call.name);
    return currentClass_ ? findMethod(ctx_, currentClass_, call.name) : nullptr;
  }

  // A method called as x.m(): the first method of that name in any class.
  int methodNamed(Ident ident) const {
    std::string name = nameOf(ident);
    for (std::size_t i = 0; i < index_.symbols.size(); ++i)
      if (index_.symbols[i].container >= 0 && index_.symbols[i].name == name) return static_cast<int>(i);
    return -1;
  }

  void walkDefinition(Definition *d) {
    if (!visited_.insert(d).second) return;
    addSymbol(&d->header, d->name, d->header.kind == TKdefenv ? SymbolKind::Environment : SymbolKind::Def);
    std::set<std::string> params;
    for (Node *p = d->params; p; p = p->next) {
      auto *param = reinterpret_cast<ArgNode *>(p);
      std::string name = nameOf(param->name);
      index_.symbols[symbolIndex(&d->header)].params.push_back(paramPrefix(p->kind) + name);
      if (!name.empty()) params.insert(name);
      addName(p->pos, param->name, NameKind::Parameter, true);
      walk(param->value);
    }
    std::swap(params, params_);
    walkList(d->body);
    std::swap(params, params_);
  }

  static std::string paramPrefix(unsigned kind) {
    switch (kind) {
    case TKoutparam: return "*";
    case TKidparam: return "**";
    case TKtupleparam: return "@";
    case TKellipsis: return "...";
    default: return "";
    }
  }

  static bool isScope(Ident name) { return name == idFf || name == idGl || name == idSe || name == idPage; }

  // A name the page's own text shows, at or after `pos` on its line.
  void addName(Position pos, Ident ident, NameKind kind, bool declaration = false, bool builtin = false) {
    if (!inPage(pos) || ident == kNoIdent) return;
    std::string name = nameOf(ident);
    if (int column = findName(texts_.line(page_, pos.line), pos.column, name))
      index_.names.push_back({pos.line, column, static_cast<int>(name.size()), kind, declaration, builtin});
  }

  void walkName(const NameNode &n) {
    if (isScope(n.name)) return addName(n.header.pos, n.name, NameKind::Scope, false, true);
    std::string name = nameOf(n.name);
    bool param = params_.count(name);
    if (!param && inPage(n.header.pos) && !isPredefinedVariable(n.name)) index_.variables.insert(name);
    addName(n.header.pos, n.name, param ? NameKind::Parameter : NameKind::Variable);
  }

  // gl.x: x is a variable of the scope; the page's fields of ff are what a
  // form sends it.
  void walkSelect(const SelectNode &s) {
    walk(s.value);
    if (!s.value || s.value->kind != TKName) return;
    Ident scope = reinterpret_cast<const NameNode *>(s.value)->name;
    if (!isScope(scope)) return;
    if (s.field != kNoIdent) index_.scopeFields[nameOf(scope)].insert(nameOf(s.field));
    addName(s.value->pos, s.field, NameKind::Variable);
  }

  void walkClass(ClassRecord *c) {
    if (!visited_.insert(c).second) return;
    addSymbol(&c->header, c->name, SymbolKind::Class);
    ClassRecord *outer = currentClass_;
    currentClass_ = c;
    classes_.push_back(symbolIndex(&c->header));
    if (c->constructor) walkDefinition(c->constructor);
    walkList(c->methods);
    classes_.pop_back();
    currentClass_ = outer;
  }

  void walk(Node *n) {
    if (!n) return;
    notePosition(n->pos);
    switch (n->kind) {
    case TKdef:
    case TKdefenv: walkDefinition(reinterpret_cast<Definition *>(n)); return;
    case TKclass: walkClass(reinterpret_cast<ClassRecord *>(n)); return;
    case TKclassinit: return; // hoisted: the call itself stands in the page
    case TKName: walkName(*reinterpret_cast<NameNode *>(n)); return;
    case TKselect: walkSelect(*reinterpret_cast<SelectNode *>(n)); return;
    case TKarg: // an attribute of a call names a parameter
      addName(n->pos, reinterpret_cast<ArgNode *>(n)->name, NameKind::Parameter);
      break;
    case TKcall: {
      auto *call = reinterpret_cast<CallNode *>(n);
      if (call->builtin) addReference(n->pos, call->function, ReferenceKind::Builtin, -1, nameOf(call->function));
      else if (Node *record = globalDefinition(ctx_, call->function))
        addReference(n->pos, call->function, ReferenceKind::Symbol, symbolIndex(record));
      break;
    }
    case TKmethodcall: {
      auto *call = reinterpret_cast<MethodCallNode *>(n);
      walk(call->object);
      if (int symbol = methodNamed(call->method); symbol >= 0)
        addReference(n->pos, call->method, ReferenceKind::Symbol, symbol, {}, true);
      walkList(call->args);
      return;
    }
    default: break;
    }
    if (isUserCall(n->kind)) {
      auto *call = reinterpret_cast<UserCallNode *>(n);
      if (Node *record = calledDefinition(*call))
        if (int symbol = symbolIndex(record); symbol >= 0)
          addReference(n->pos, call->name, ReferenceKind::Symbol, symbol);
      walkList(call->args);
      walkList(call->body);
      return;
    }
    forEachChild(n, [&](Node *c, ChildKind kind) {
      if (kind == ChildKind::List) walkList(c);
      else walk(c);
    });
  }

  RequestContext &ctx_;
  PageIndex &index_;
  const std::string &page_;
  SourceTexts texts_;
  Position pageReached_{1, 1, 0};
  ClassRecord *currentClass_ = nullptr;
  std::vector<int> classes_;
  std::set<const void *> visited_; // an inherited constructor is walked once
  std::unordered_map<const Node *, int> symbolOf_;
  std::vector<std::pair<std::string, int>> openBlocks_; // name and line
  int commentStart_ = 0;
  std::set<std::tuple<std::string, int, int>> referenced_;
  std::set<std::string> params_; // of the definition being walked
};

NameKind nameKindOf(const PageSymbol &s) {
  if (s.kind == SymbolKind::Class) return NameKind::Class;
  return s.container >= 0 ? NameKind::Method : NameKind::Function;
}

// The page's definitions and calls join the names the walk found, each
// place once, in position order.
void addSymbolNames(PageIndex &index, const std::string &page) {
  std::vector<PageName> all;
  for (const PageSymbol &s : index.symbols)
    if (s.at.file == page)
      all.push_back({s.at.line, s.at.column, static_cast<int>(s.name.size()), nameKindOf(s), true});
  for (const PageReference &r : index.references) {
    if (r.at.file != page || r.kind == ReferenceKind::Include) continue;
    bool builtin = r.kind == ReferenceKind::Builtin;
    NameKind kind = builtin || r.symbol < 0 ? NameKind::Function : nameKindOf(index.symbols[r.symbol]);
    all.push_back({r.at.line, r.at.column, r.length, kind, false, builtin});
  }
  all.insert(all.end(), index.names.begin(), index.names.end());
  auto place = [](const PageName &n) { return std::tie(n.line, n.column); };
  std::stable_sort(all.begin(), all.end(), [&](const PageName &a, const PageName &b) { return place(a) < place(b); });
  auto same = [&](const PageName &a, const PageName &b) { return place(a) == place(b); };
  all.erase(std::unique(all.begin(), all.end(), same), all.end());
  index.names = std::move(all);
}

std::vector<BuiltinSummary> readBuiltins() {
  auto ctx = createContext();
  std::vector<BuiltinSummary> all;
  for (const Builtin *b = ctx->builtins->head; b; b = b->next)
    all.push_back({identText(*ctx, b->name), b->minArgs, b->maxArgs == kNoUpperBound ? -1 : b->maxArgs,
                   b->paramKinds ? b->paramKinds : ""});
  std::reverse(all.begin(), all.end());
  destroyContext(std::move(ctx));
  return all;
}

// The kind letter of argument `i` (from 0) of `count`.
char kindOf(std::string_view kinds, int i, int count) {
  char last = 'E';
  for (std::size_t at = 0, position = 0; at < kinds.size(); ++at) {
    char c = kinds[at];
    if (c == '*') return last;
    if (c == 'l') {
      // The next letter is for a last argument; otherwise it is skipped.
      if (at + 1 < kinds.size() && static_cast<int>(position) == i && i == count - 1) return kinds[at + 1];
      ++at;
      continue;
    }
    if (static_cast<int>(position) == i) return c;
    last = c;
    ++position;
  }
  return 'E';
}

const char *kindName(char kind) {
  switch (kind) {
  case 'F': return "field";
  case 'L': return "place";
  default: return "value";
  }
}

} // namespace

PageIndex indexPage(const std::string &home, const std::string &page, std::string_view text) {
  PageIndex index;
  index.check = checkPage({home, page, text, IcodeOutput::Discard}, [&](RequestContext &ctx) {
    Node *tree = parsePageSource(ctx, page, SourceMarks::On, text);
    Indexer indexer(ctx, index, page, text);
    indexer.walkList(tree);
    indexer.collectMarks();
  });
  addSymbolNames(index, normalPath(page));
  for (CheckMessage &m : index.check.messages) m.file = normalPath(m.file);
  return index;
}

const std::vector<BuiltinSummary> &builtinSummaries() {
  static const std::vector<BuiltinSummary> all = readBuiltins();
  return all;
}

std::string builtinSignature(const BuiltinSummary &builtin) {
  std::string text = builtin.name + "(";
  int shown = builtin.maxArgs < 0 ? builtin.minArgs + 1 : builtin.maxArgs;
  for (int i = 0; i < shown; ++i) {
    if (i) text += ", ";
    bool optional = i >= builtin.minArgs;
    if (optional) text += "[";
    text += kindName(kindOf(builtin.paramKinds, i, builtin.maxArgs < 0 ? shown : builtin.maxArgs));
    if (builtin.maxArgs < 0 && i == shown - 1) text += ", ...";
    if (optional) text += "]";
  }
  return text + ")";
}
