#include "interp/tuple_table.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "codegen/code_bytes.h"
#include "codegen/headers.h"
#include "core/context.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/predefined_idents.h"
#include "core/value.h"
#include "interp/definition_table.h"

namespace {

constexpr int kEstimateNullBool = 5;
constexpr int kEstimateShown = 5;
constexpr int kEstimateUnshown = 200;
constexpr std::uint32_t kLongStringLimit = 80;
constexpr std::uint32_t kLongStringSide = 40;
constexpr std::uint32_t kShortStringLimit = 10;
constexpr std::uint32_t kShortStringSide = 5;
constexpr int kLinkFields = 3;

int entryOf(const Field &f, std::int32_t index) { return f.ident ? f.ident : kPositionalEntry + index; }

int numberLength(const char *format, auto n) { return std::snprintf(nullptr, 0, format, n); }

// The name of a tuple's class as written in its definition; null for the
// root class and classes that lie in no installed unit.
const char *className(RequestContext &ctx, const Tuple *t) {
  if (!t->classRef || (ctx.values && t->classRef == ctx.values->rootClass)) return nullptr;
  HeaderRef cls = classOfRef(ctx, t->classRef);
  return cls ? identText(ctx, readU16(cls.bytes() + kClassName)) : nullptr;
}

bool isRootClass(const RequestContext &ctx, const Tuple *t) {
  return !t->classRef || (ctx.values && t->classRef == ctx.values->rootClass);
}

bool suppressed(const Tuple *t) { return findField(t, idSrvDebugShow) != nullptr; }

} // namespace

bool TupleView::itemMode() const { return ctx_.errors && ctx_.errors->itemMode; }

void TupleView::put(std::string_view text) { sinkWrite(ctx_, text); }

void TupleView::pushPath(int entry) {
  if (path_.size() < kPathEntries) path_.push_back(entry);
  else ++overflow_;
}
void TupleView::popPath() {
  if (overflow_) --overflow_;
  else path_.pop_back();
}

void TupleView::writeEntry(int entry) {
  if (entry < 0) {
    sinkPrintf(ctx_, "lv[%i]", -1 - entry);
  } else if (entry >= kPositionalEntry) {
    sinkPrintf(ctx_, "[%i]", entry - kPositionalEntry);
  } else if (const char *name = identText(ctx_, static_cast<Ident>(entry))) {
    writeHtml(ctx_, name, Escaping::On);
  }
}

// gl.customer.address, lv[0].list[2]
void TupleView::writePath(const std::vector<int> &path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0 && path[i] < kPositionalEntry) put(".");
    writeEntry(path[i]);
  }
}

int TupleView::number(const Tuple *t) {
  Visit &v = visits_[t];
  if (!v.number) v.number = ++nextNumber_;
  return v.number;
}

bool TupleView::shown(const Tuple *t) const {
  auto it = visits_.find(t);
  return it != visits_.end() && it->second.shown;
}

void TupleView::mark(const Tuple *t, bool ownItem) {
  Visit &v = visits_[t];
  if (v.shown) return;
  v.shown = true;
  v.ownItem = ownItem;
  v.path = path_;
  order_.push_back(t);
}

void TupleView::clearOwnItem(const Tuple *t) {
  auto it = visits_.find(t);
  if (it != visits_.end()) it->second.ownItem = false;
}

int TupleView::estimate(const Tuple *t) {
  int sum = 0;
  for (std::int32_t i = 0; i < t->count; ++i) {
    const Field &f = t->fields[i];
    const char *name = f.ident ? identText(ctx_, f.ident) : nullptr;
    sum += name ? static_cast<int>(std::char_traits<char>::length(name)) + 2 : 4;
    const Value &v = f.value;
    switch (v.type) {
    case ValueType::Null:
    case ValueType::Boolean: sum += kEstimateNullBool; break;
    case ValueType::Integer: sum += numberLength("%i", v.integer); break;
    case ValueType::Real: sum += numberLength("%f", v.real); break;
    case ValueType::String: sum += static_cast<int>(std::min<std::uint32_t>(v.length, 1u << 20)); break;
    case ValueType::Tuple:
    case ValueType::Closure: sum += v.tuple && shown(v.tuple) ? kEstimateShown : kEstimateUnshown; break;
    default: break;
    }
    if (sum > (1 << 24)) break; // far past any limit
  }
  return sum;
}

void TupleView::writeClass(const Tuple *t, bool inTable) {
  if (isRootClass(ctx_, t)) return;
  put(inTable ? "<tr><td colspan=3>Object=<b><font color=\"red\">" : "<font color=\"red\">");
  if (const char *name = className(ctx_, t)) writeHtml(ctx_, name, Escaping::On);
  put(inTable ? "</font></b></td></tr>\n" : "</font>");
}

// A "/" before "/" or "*" is followed by "<kvx>", so that no shown text
// opens a comment when the output is read as page text again.
void TupleView::writeShownText(const char *text, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (text[i] == '/' && (text[i + 1] == '/' || text[i + 1] == '*')) {
      writeHtml(ctx_, text + start, Escaping::On, i + 1 - start);
      put("<kvx>");
      start = i + 1;
    }
  }
  if (n > start) writeHtml(ctx_, text + start, Escaping::On, n - start);
}

void TupleView::writeString(const Value &v, std::uint32_t limit, std::uint32_t side) {
  put("\"");
  if (v.bytes && v.length >= limit) {
    writeShownText(v.bytes, side);
    put("\"...\"");
    writeShownText(v.bytes + v.length - side, side);
  } else if (v.bytes) {
    writeShownText(v.bytes, v.length);
  }
  put("\"");
}

void TupleView::longForm(const Value &v, int depth) {
  switch (v.type) {
  case ValueType::Null: put("null"); break;
  case ValueType::Integer: sinkPrintf(ctx_, "%i", v.integer); break;
  case ValueType::Real: sinkPrintf(ctx_, "%f", v.real); break;
  case ValueType::Boolean: put(v.integer ? "true" : "false"); break;
  case ValueType::String: writeString(v, kLongStringLimit, kLongStringSide); break;
  case ValueType::Tuple:
    if (v.tuple) place(v.tuple, depth);
    break;
  case ValueType::Closure:
    put("Closure[");
    if (v.tuple) place(v.tuple, depth);
    put("]");
    break;
  default: break;
  }
}

void TupleView::shortForm(const Value &v) {
  switch (v.type) {
  case ValueType::String: writeString(v, kShortStringLimit, kShortStringSide); break;
  case ValueType::Tuple:
    if (v.tuple && shown(v.tuple)) writePath(std::vector<int>(visits_[v.tuple].path));
    else put("(...)");
    break;
  case ValueType::Closure: put("Closure[...]"); break;
  default: longForm(v, 0); break;
  }
}

void TupleView::tableForm(Tuple *t, int depth) {
  if (depth > 0) {
    if (itemMode()) sinkPrintf(ctx_, "<item id=\"T%i\" label=\"...\">\n", number(t));
    put("<table border=1><tr><td>\n");
  } else if (itemMode()) {
    sinkPrintf(ctx_, "<itname id=\"T%i\">\n", number(t));
  }
  put("<table cellspaceing=0 cellpadding=0>\n");
  mark(t, false);
  writeClass(t, true);
  for (std::int32_t i = 0; i < t->count; ++i) {
    const Field &f = t->fields[i];
    put("<tr><td>");
    pushPath(entryOf(f, i));
    writeEntry(entryOf(f, i));
    put("</td><td>=</td><td>");
    longForm(f.value, depth + 1);
    popPath();
    put("</td></tr>\n");
  }
  put("</table>\n");
  if (depth > 0) {
    put("</td></tr></table>\n");
    if (itemMode()) put("</item>\n");
  }
}

void TupleView::inlineForm(Tuple *t) {
  if (itemMode()) sinkPrintf(ctx_, "<itname id=\"T%i\" label=\"...\">", number(t));
  writeClass(t, false);
  put("(");
  for (std::int32_t i = 0; i < t->count; ++i) {
    const Field &f = t->fields[i];
    if (i > 0) put(", ");
    writeEntry(entryOf(f, i));
    put("=");
    pushPath(entryOf(f, i));
    longForm(f.value, 0);
    popPath();
  }
  put(")");
  mark(t, false);
}

void TupleView::linkForm(Tuple *t) {
  writeClass(t, false);
  if (itemMode()) sinkPrintf(ctx_, "<itemlink id=\"T%i\">", number(t));
  put("(");
  for (std::int32_t i = 0; i < t->count && i < kLinkFields; ++i) {
    const Field &f = t->fields[i];
    writeEntry(entryOf(f, i));
    put("=");
    shortForm(f.value);
    if (i != t->count - 1) put(", ");
  }
  if (t->count > 2) put("...");
  put(")");
  if (itemMode()) put("</itemlink>\n");
  mark(t, true);
}

void TupleView::place(Tuple *t, int depth) {
  if (shown(t)) {
    if (itemMode()) sinkPrintf(ctx_, "<itemlink \"T%i\">", number(t));
    // A copy: showing may add visits while the path is written.
    writePath(std::vector<int>(visits_[t].path));
    if (itemMode()) put("</itemlink>");
    return;
  }
  if (suppressed(t)) {
    put("suppressed");
    return;
  }
  if (estimate(t) + 10 * depth > kInlineLimit) {
    if (depth >= kLinkDepth) linkForm(t);
    else tableForm(t, depth);
  } else {
    inlineForm(t);
  }
}

void printTupleTable(RequestContext &ctx, Tuple *tuple, Ident name) {
  if (!tuple) return;
  TupleView view(ctx);
  view.setPath({name ? name : static_cast<Ident>(idThis)});
  view.place(tuple, 1);
}
