// Tuples shown as HTML: a table of their fields, an inline list for small
// ones, an abbreviated link for deep ones. Shared and cyclic tuples are shown
// once; later references show the path under which they were first shown.
//
// Tuples already shown are remembered in a visit list beside the tuples:
// nothing is marked in the tuples themselves, so no tuple is ever left
// changed, also when a view ends half-way (a fatal error unwinds through
// it). In item mode (the state dump of the debug file) the markup of the
// page library errlib.kvx is written around tables, inline lists and links.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/idents.h"

struct RequestContext;
struct Tuple;
struct Value;

// Above this size estimate (plus ten per level) a tuple gets a table.
constexpr int kInlineLimit = 170;
// From this depth on, large tuples are shown in link form.
constexpr int kLinkDepth = 3;
// Entries of the path of the value being shown; deeper levels are shown but
// not added to the path.
constexpr int kPathEntries = 20;
// A path entry for the positional field i is this plus i.
constexpr int kPositionalEntry = 16000;

// Prints a tuple as a table (or inline) under `name` (`this` when none).
// No tuple is changed.
void printTupleTable(RequestContext &ctx, Tuple *tuple, Ident name);

// One table or dump: the tuples shown so far and the path of the value being
// shown. A path entry is a field name (an identifier), kPositionalEntry plus
// an index, or a local-variable root "lv[n]" (localsRoot(n)).
class TupleView {
public:
  explicit TupleView(RequestContext &ctx) : ctx_(ctx) {}

  static constexpr int localsRoot(int level) { return -1 - level; }
  void setPath(std::vector<int> path) { path_ = std::move(path); }
  void writePathText() { writePath(path_); }

  // The placement rule: a path for a tuple shown before, "suppressed", or
  // the inline, table or link form by size and depth.
  void place(Tuple *t, int depth);
  void tableForm(Tuple *t, int depth);
  void linkForm(Tuple *t);
  // Shown under the current path without writing anything (the scopes).
  void markShown(Tuple *t) { mark(t, false); }
  // The tuple gets no item of its own at the end of the dump.
  void clearOwnItem(const Tuple *t);
  // "T" and this number name a tuple in items and links.
  int number(const Tuple *t);

  // Visits the tuples that were shown only in link form, also those that
  // become so while `show` runs; the path is set to the tuple's first path.
  template <class F> void forEachOwnItem(F show) {
    for (std::size_t i = 0; i < order_.size(); ++i) {
      Visit &v = visits_[order_[i]];
      if (!v.ownItem) continue;
      path_ = v.path;
      show(const_cast<Tuple *>(order_[i]));
    }
  }

private:
  struct Visit {
    int number = 0;
    bool shown = false;
    bool ownItem = false;
    std::vector<int> path; // the path under which the tuple was first shown
  };

  void put(std::string_view text);
  void pushPath(int entry);
  void popPath();
  void writeEntry(int entry);
  void writePath(const std::vector<int> &path);
  bool shown(const Tuple *t) const;
  void mark(const Tuple *t, bool ownItem);
  int estimate(const Tuple *t);
  void writeClass(const Tuple *t, bool inTable);
  void writeShownText(const char *text, std::size_t n);
  void writeString(const Value &v, std::uint32_t limit, std::uint32_t side);
  void longForm(const Value &v, int depth);
  void shortForm(const Value &v);
  void inlineForm(Tuple *t);
  bool itemMode() const;

  RequestContext &ctx_;
  std::unordered_map<const Tuple *, Visit> visits_;
  std::vector<const Tuple *> order_; // shown tuples, in the order first shown
  std::vector<int> path_;
  int overflow_ = 0; // levels deeper than the path holds
  int nextNumber_ = 0;
};
