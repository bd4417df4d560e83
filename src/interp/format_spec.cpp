#include "interp/format_spec.h"

#include "core/context.h"
#include "core/pool.h"
#include "core/runtime_error.h"

namespace {

// Field widths may use at most half of what the request may still allocate.
std::int64_t widthLimit(const RequestContext &ctx) { return ctx.pool ? ctx.pool->budget / 2 : 0x3fffffff; }

struct Reader {
  RequestContext &ctx;
  std::string_view text;
  std::size_t at;
  FormatSpec &spec;
  bool afterU = false;
  // Not reset within a format, so "THF" still ends as CellInput.
  bool sawT = false, sawF = false;

  bool more() const { return at < text.size(); }
  char next() { return text[at++]; }
};

void addFlag(FormatSpec &spec, char c) {
  if (spec.flags.find(c) == std::string::npos) spec.flags += c;
}

// Digits; their value, bounded.
std::int64_t readNumber(Reader &r) {
  std::int64_t n = 0;
  std::int64_t limit = widthLimit(r.ctx);
  while (r.more() && r.text[r.at] >= '0' && r.text[r.at] <= '9') {
    char d = r.next();
    n = n * 10 + (d - '0');
    // Checked after each digit, so a long run of digits stops here before n can overflow.
    if (n > limit) runtimeError(r.ctx, kFieldSizeOutOfBounds);
  }
  return n;
}

void setMode(Reader &r, OutputMode mode) { r.spec.mode = mode; }

void readNullLetter(Reader &r) {
  if (!r.more()) return;
  // The letter is consumed even when it is not recognised: "NU" leaves the mode alone.
  char c = r.next();
  if (c == 'V') {
    r.spec.namesOnly = r.spec.printName = true;
    setMode(r, OutputMode::Sql);
  } else if (std::string_view("0breNnsS").find(c) != std::string_view::npos) {
    r.spec.nullLetter = c;
  }
}

// T and F together, in either order, make a cell holding an input field; F
// directly after U turns the query mode of the URL encoding off instead.
void readModeLetter(Reader &r, char c) {
  switch (c) {
  case 'H': setMode(r, OutputMode::Html); break;
  case 'U': setMode(r, OutputMode::Url); break;
  case 'P': setMode(r, OutputMode::Quoted); break;
  case 'A': setMode(r, OutputMode::Raw); break;
  case 'J': setMode(r, OutputMode::JavaScript); break;
  case 'Q': setMode(r, OutputMode::Sql); break;
  case 'T':
    r.sawT = true;
    setMode(r, r.sawF ? OutputMode::CellInput : OutputMode::Cell);
    break;
  case 'F':
    if (r.afterU) {
      r.spec.urlQuery = false;
      return;
    }
    r.sawF = true;
    setMode(r, r.sawT ? OutputMode::CellInput : OutputMode::Input);
    break;
  }
}

void readLetter(Reader &r, char c) {
  switch (c) {
  case '#':
  case '+':
  case ' ': addFlag(r.spec, c); break;
  case '-':
    addFlag(r.spec, c);
    r.spec.leftJustify = true;
    break;
  // A point without digits gives precision 0, not -1.
  case '.': r.spec.precision = static_cast<int>(readNumber(r)); break;
  case 'D': r.spec.undefinedAsNull = true; break;
  case 'n': r.spec.printName = true; break;
  case 'N': readNullLetter(r); break;
  case 'h': r.spec.hidden = true; break;
  case 't': r.spec.list = true; break;
  case 'E':
  case 'e':
  case 'f':
  case 'g': r.spec.realLetter = c; break;
  case 'X':
  case 'c':
  case 'o':
  case 'x': r.spec.integerLetter = c; break;
  default: readModeLetter(r, c); break;
  }
}

} // namespace

// The returned lead is a view into text, whose bytes must outlive the spec. Without a '%' the
// whole text is read as letters.
FormatSpec parseFormat(RequestContext &ctx, std::string_view text) {
  FormatSpec spec;
  std::size_t percent = text.find('%');
  std::size_t start = 0;
  if (percent != std::string_view::npos) {
    spec.lead = text.substr(0, percent);
    start = percent + 1;
  }
  Reader r{ctx, text, start, spec};
  while (r.more()) {
    char c = r.text[r.at];
    if (c >= '0' && c <= '9') {
      if (c == '0') addFlag(spec, '0'); // a width written with a leading zero pads with zeros
      // The first digit is still unread here: "05" sets the flag and width 5, "10" gives width 10
      // without the flag.
      spec.width = static_cast<int>(readNumber(r));
      r.afterU = false;
      continue;
    }
    r.next();
    readLetter(r, c);
    r.afterU = c == 'U';
  }
  return spec;
}
