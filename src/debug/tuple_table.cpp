// The tuple table. Tuples already shown are remembered in a visit list
// beside the tuples (no tuple is marked in place), so a cycle ends in a path
// reference instead of recursing.
#include "debug/tuple_table.h"

#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interp/escape.h"
#include "interp/value.h"
#include "server/context.h"
#include "server/environment.h"
#include "server/predefined_idents.h"

namespace {

ClassNameReader gClassName = nullptr;

constexpr int kEstimateNullBool = 5;
constexpr int kEstimateShown = 5;
// Larger than kInlineLimit (200 against 170), so one tuple not yet shown is enough to keep its
// holder out of the inline form; inlineForm relies on this.
constexpr int kEstimateUnshown = 200;
constexpr std::uint32_t kLongStringLimit = 80;
// Twice the side must not exceed the limit, or the two ends of a cut string would overlap: 40 + 40
// = 80, and 5 + 5 = 10 below.
constexpr std::uint32_t kLongStringSide = 40;
constexpr std::uint32_t kShortStringLimit = 10;
constexpr std::uint32_t kShortStringSide = 5;
constexpr int kLinkFields = 3;

struct Visit {
  bool ownItem;
  std::vector<int> path; // the path under which the tuple was first shown
};

struct TableState {
  RequestContext &ctx;
  std::unordered_map<const Tuple *, Visit> visited;
  std::vector<int> path;
  int overflow = 0; // levels deeper than the path holds
};

void put(TableState &s, std::string_view text) { sinkWrite(s.ctx, text); }
void escaped(TableState &s, const char *text, std::size_t n) {
  if (n) writeHtml(s.ctx, text, Escaping::On, n);
}

void pushPath(TableState &s, int entry) {
  if (s.path.size() < kPathEntries) s.path.push_back(entry);
  else ++s.overflow;
}
void popPath(TableState &s) {
  if (s.overflow) --s.overflow;
  else s.path.pop_back();
}

// Identifier 0 means a positional field: index 2 becomes 16002 and is written as "[2]".
// Identifiers must stay below kPositionalEntry to be told apart.
int entryOf(const Field &f, std::int32_t index) { return f.ident ? f.ident : kPositionalEntry + index; }

void writeEntry(TableState &s, int entry) {
  if (entry >= kPositionalEntry) {
    sinkPrintf(s.ctx, "[%i]", entry - kPositionalEntry);
  } else if (const char *name = identText(s.ctx, static_cast<Ident>(entry))) {
    escaped(s, name, std::char_traits<char>::length(name));
  }
}

// gl.customer.address, lv[0].list[2]
void writePath(TableState &s, const std::vector<int> &path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0 && path[i] < kPositionalEntry) put(s, ".");
    writeEntry(s, path[i]);
  }
}

void writeFieldName(TableState &s, const Field &f, std::int32_t index) { writeEntry(s, entryOf(f, index)); }

bool shown(const TableState &s, const Tuple *t) { return s.visited.count(t) != 0; }
void mark(TableState &s, const Tuple *t, bool ownItem) {
  s.visited.try_emplace(t, Visit{ownItem, s.path});
}

int numberLength(const char *format, auto n) { return std::snprintf(nullptr, 0, format, n); }

int estimate(const TableState &s, const Tuple *t) {
  int sum = 0;
  for (std::int32_t i = 0; i < t->count; ++i) {
    const Field &f = t->fields[i];
    const char *name = f.ident ? identText(s.ctx, f.ident) : nullptr;
    sum += name ? static_cast<int>(std::char_traits<char>::length(name)) + 2 : 4;
    const Value &v = f.value;
    switch (v.type) {
    case ValueType::Null:
    case ValueType::Boolean: sum += kEstimateNullBool; break;
    case ValueType::Integer: sum += numberLength("%i", v.integer); break;
    case ValueType::Real: sum += numberLength("%f", v.real); break;
    case ValueType::String: sum += static_cast<int>(std::min<std::uint32_t>(v.length, 1u << 20)); break;
    case ValueType::Tuple:
    case ValueType::Closure: sum += v.tuple && shown(s, v.tuple) ? kEstimateShown : kEstimateUnshown; break;
    default: break;
    }
    if (sum > (1 << 24)) break; // far past any limit
  }
  return sum;
}

void writeClass(TableState &s, const Tuple *t, bool inTable) {
  if (!t->classRef || (s.ctx.values && t->classRef == s.ctx.values->rootClass)) return;
  const char *name = gClassName ? gClassName(s.ctx, t->classRef) : nullptr;
  put(s, inTable ? "<tr><td colspan=3>Object=<b><font color=\"red\">" : "<font color=\"red\">");
  if (name) escaped(s, name, std::char_traits<char>::length(name));
  put(s, inTable ? "</font></b></td></tr>\n" : "</font>");
}

// A "/" before "/" or "*" is followed by "<kvx>", so that no shown text
// opens a comment when the output is read as page text again.
void writeShownText(TableState &s, const char *text, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (text[i] == '/' && (text[i + 1] == '/' || text[i + 1] == '*')) {
      escaped(s, text + start, i + 1 - start);
      put(s, "<kvx>");
      start = i + 1;
    }
  }
  escaped(s, text + start, n - start);
}

void writeString(TableState &s, const Value &v, std::uint32_t limit, std::uint32_t side) {
  put(s, "\"");
  if (v.bytes && v.length >= limit) {
    writeShownText(s, v.bytes, side);
    put(s, "\"...\"");
    writeShownText(s, v.bytes + v.length - side, side);
  } else if (v.bytes) {
    writeShownText(s, v.bytes, v.length);
  }
  put(s, "\"");
}

void place(TableState &s, Tuple *t, int depth);

void longForm(TableState &s, const Value &v, int depth) {
  switch (v.type) {
  case ValueType::Null: put(s, "null"); break;
  case ValueType::Integer: sinkPrintf(s.ctx, "%i", v.integer); break;
  case ValueType::Real: sinkPrintf(s.ctx, "%f", v.real); break;
  case ValueType::Boolean: put(s, v.integer ? "true" : "false"); break;
  case ValueType::String: writeString(s, v, kLongStringLimit, kLongStringSide); break;
  case ValueType::Tuple:
    if (v.tuple) place(s, v.tuple, depth);
    break;
  case ValueType::Closure:
    put(s, "Closure[");
    if (v.tuple) place(s, v.tuple, depth);
    put(s, "]");
    break;
  default: break;
  }
}

void shortForm(TableState &s, const Value &v) {
  switch (v.type) {
  case ValueType::String: writeString(s, v, kShortStringLimit, kShortStringSide); break;
  case ValueType::Tuple: {
    auto it = v.tuple ? s.visited.find(v.tuple) : s.visited.end();
    if (it == s.visited.end()) put(s, "(...)");
    else writePath(s, it->second.path);
    break;
  }
  case ValueType::Closure: put(s, "Closure[...]"); break;
  default: longForm(s, v, 0); break;
  }
}

void tableForm(TableState &s, Tuple *t, int depth) {
  if (depth > 0) put(s, "<table border=1><tr><td>\n");
  put(s, "<table cellspaceing=0 cellpadding=0>\n");
  mark(s, t, false);
  writeClass(s, t, true);
  // Fields are read by position each round: a tuple is not changed while it
  // is shown, but the count is read afresh all the same.
  for (std::int32_t i = 0; i < t->count; ++i) {
    const Field &f = t->fields[i];
    put(s, "<tr><td>");
    pushPath(s, entryOf(f, i));
    writeFieldName(s, f, i);
    put(s, "</td><td>=</td><td>");
    longForm(s, f.value, depth + 1);
    popPath(s);
    put(s, "</td></tr>\n");
  }
  put(s, "</table>\n");
  if (depth > 0) put(s, "</td></tr></table>\n");
}

void inlineForm(TableState &s, Tuple *t) {
  writeClass(s, t, false);
  put(s, "(");
  for (std::int32_t i = 0; i < t->count; ++i) {
    const Field &f = t->fields[i];
    if (i > 0) put(s, ", ");
    writeFieldName(s, f, i);
    put(s, "=");
    pushPath(s, entryOf(f, i));
    longForm(s, f.value, 0);
    popPath(s);
  }
  put(s, ")");
  mark(s, t, false);
}

void linkForm(TableState &s, Tuple *t) {
  writeClass(s, t, false);
  put(s, "(");
  for (std::int32_t i = 0; i < t->count && i < kLinkFields; ++i) {
    const Field &f = t->fields[i];
    writeFieldName(s, f, i);
    put(s, "=");
    shortForm(s, f.value);
    if (i != t->count - 1) put(s, ", ");
  }
  if (t->count > 2) put(s, "...");
  put(s, ")");
  mark(s, t, true);
}

// The presence of the field decides; its value is not looked at.
bool suppressed(const Tuple *t) { return findField(t, idSrvDebugShow) != nullptr; }

void place(TableState &s, Tuple *t, int depth) {
  auto it = s.visited.find(t);
  if (it != s.visited.end()) {
    // Copied: writing may add visits and move the map's nodes' contents.
    std::vector<int> path = it->second.path;
    writePath(s, path);
    return;
  }
  if (suppressed(t)) {
    put(s, "suppressed");
    return;
  }
  if (estimate(s, t) + 10 * depth > kInlineLimit) {
    if (depth >= kLinkDepth) linkForm(s, t);
    else tableForm(s, t, depth);
  } else {
    inlineForm(s, t);
  }
}

} // namespace

void setClassNameReader(ClassNameReader reader) { gClassName = reader; }

void printTupleTable(RequestContext &ctx, Tuple *tuple, Ident name) {
  if (!tuple) return;
  TableState s{ctx, {}, {}, 0};
  s.path.push_back(name ? name : static_cast<Ident>(idThis));
  place(s, tuple, 1);
}
