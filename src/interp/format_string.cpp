// Printing under a format string. A value is written as: the lead text, its
// name when asked for, then its text in the output mode. Tuples are tables
// (mode H) or lists whose separator is the lead text.
#include "interp/format_string.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/environment.h"
#include "core/escape.h"
#include "core/pool.h"
#include "core/runtime_error.h"
#include "interp/format_spec.h"
#include "interp/interpreter.h"
#include "interp/named_formats.h"
#include "interp/tuple_table.h"

namespace {

// The name a value is printed under: a prefix ("a.b.") and a field or
// variable name.
struct ValueName {
  std::string_view prefix;
  Ident ident;
};

struct Printer {
  Machine &m;
  RequestContext &ctx;
  const FormatSpec &spec;
  std::vector<const Tuple *> openLists; // the nested lists being printed, against cycles
};

void put(Printer &p, std::string_view text) { sinkWrite(p.ctx, text); }

std::string nameText(Printer &p, const ValueName &name) {
  const char *text = name.ident ? identText(p.ctx, name.ident) : nullptr;
  return std::string(name.prefix) + (text ? text : "");
}
bool namePrinted(const Printer &p, const ValueName &name) { return p.spec.printName && name.ident; }

bool isCell(OutputMode mode) { return mode == OutputMode::Cell || mode == OutputMode::CellInput; }
// Modes in which Null prints nothing (and list fields holding Null are
// skipped) unless an N letter says otherwise.
bool nullIsNothing(OutputMode mode) {
  return mode == OutputMode::Html || mode == OutputMode::Raw || mode == OutputMode::Quoted || mode == OutputMode::Url;
}

// ---- what Null prints

struct NullOutput {
  bool nothing = false;
  const char *text = nullptr; // written as it is instead of a value
  Value value;                // otherwise printed as this value
};

NullOutput nullOutput(const FormatSpec &spec) {
  NullOutput out;
  out.value = stringValue(nullptr, 0);
  static char blank[] = " ";
  switch (spec.nullLetter) {
  case '0': out.value = integerValue(0); break;
  case 'b': out.value = booleanValue(false); break;
  case 'r': out.value = realValue(0); break;
  case 'e': break;
  case 's': out.value = stringValue(blank, 1); break;
  case 'N': out.text = "NULL"; break;
  case 'n': out.text = "null"; break;
  case 'S': out.text = isCell(spec.mode) ? "<td>&nbsp</td>" : "&nbsp;"; break;
  default:
    if (spec.mode == OutputMode::JavaScript) out.text = "null";
    else if (spec.mode == OutputMode::Sql) out.text = "NULL";
    else if (nullIsNothing(spec.mode)) out.nothing = true;
    break;
  }
  return out;
}

// ---- the text of a scalar

struct Text {
  const char *bytes;
  std::size_t length;
};

// A printf conversion made only of the flags, width and precision that the
// conversion letter takes: "%" flags width "." precision letter.
std::string conversionOf(const FormatSpec &spec, bool real) {
  char letter = real ? spec.realLetter : spec.integerLetter;
  std::string_view allowed = real ? "#+ -0" : letter == 'i' ? "+ -0" : letter == 'c' ? "-" : "#-0";
  std::string conversion = "%";
  for (char c : spec.flags)
    if (allowed.find(c) != std::string_view::npos) conversion += c;
  if (spec.width >= 0) conversion += std::to_string(spec.width);
  if (spec.precision >= 0 && letter != 'c') conversion += "." + std::to_string(spec.precision);
  return conversion + letter;
}

// The number under the collected conversion; its text comes from the
// request pool, so a huge width meets the memory limit.
Text numberText(Printer &p, const Value &v) {
  bool real = v.type == ValueType::Real;
  std::string conversion = conversionOf(p.spec, real);
  int n = real ? std::snprintf(nullptr, 0, conversion.c_str(), v.real)
               : std::snprintf(nullptr, 0, conversion.c_str(), v.integer);
  if (n < 0) return {"", 0};
  char *text = static_cast<char *>(poolAlloc(p.ctx, static_cast<std::size_t>(n) + 1));
  if (real) std::snprintf(text, static_cast<std::size_t>(n) + 1, conversion.c_str(), v.real);
  else std::snprintf(text, static_cast<std::size_t>(n) + 1, conversion.c_str(), v.integer);
  return {text, static_cast<std::size_t>(n)};
}

Text scalarText(Printer &p, const Value &v) {
  switch (v.type) {
  case ValueType::Integer:
  case ValueType::Real: return numberText(p, v);
  case ValueType::Boolean: return v.integer ? Text{"true", 4} : Text{"false", 5};
  case ValueType::String: return {v.bytes ? v.bytes : "", v.bytes ? v.length : 0};
  default: return {"", 0};
  }
}

// ---- the output modes

void escaped(Printer &p, Text t) {
  if (t.length) writeHtml(p.ctx, t.bytes, Escaping::On, t.length);
}

void blanks(Printer &p, std::size_t n) {
  static const std::string kBlanks(64, ' ');
  for (; n > kBlanks.size(); n -= kBlanks.size()) put(p, kBlanks);
  put(p, std::string_view(kBlanks).substr(0, n));
}

// Strings (and Booleans) padded to the width; numbers were padded by their
// conversion.
void padded(Printer &p, Text t, bool isText, Escaping escaping) {
  std::size_t pad = 0;
  if (isText && p.spec.width > 0 && t.length < static_cast<std::size_t>(p.spec.width))
    pad = static_cast<std::size_t>(p.spec.width) - t.length;
  if (!p.spec.leftJustify) blanks(p, pad);
  if (t.length) writeHtml(p.ctx, t.bytes, escaping, t.length);
  if (p.spec.leftJustify) blanks(p, pad);
}

void javaScript(Printer &p, Text t) {
  std::string out = "\"";
  for (std::size_t i = 0; i < t.length; ++i) {
    switch (char c = t.bytes[i]) {
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    case '"': out += "\\\""; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default: out += c; break;
    }
  }
  out += '"';
  put(p, out);
}

void cellStart(Printer &p) { put(p, p.spec.leftJustify ? "<td>" : "<td align=\"right\">"); }

void inputField(Printer &p, Text t, const ValueName &name) {
  sinkPrintf(p.ctx, "<input type=\"%s\" name=\"", p.spec.hidden ? "hidden" : "text");
  std::string n = nameText(p, name);
  writeHtml(p.ctx, n.c_str(), Escaping::On, n.size());
  put(p, "\" value=\"");
  escaped(p, t);
  put(p, "\"");
  if (p.spec.width >= 0) sinkPrintf(p.ctx, " size=\"%i\"", p.spec.width);
  put(p, ">");
}

void writeInMode(Printer &p, const Value &v, const ValueName &name) {
  bool isText = v.type == ValueType::String || v.type == ValueType::Boolean;
  switch (p.spec.mode) {
  case OutputMode::Html: padded(p, scalarText(p, v), isText, Escaping::On); break;
  case OutputMode::Raw: padded(p, scalarText(p, v), isText, Escaping::Off); break;
  case OutputMode::Quoted:
    put(p, "\"");
    escaped(p, scalarText(p, v));
    put(p, "\"");
    break;
  case OutputMode::Url: {
    // Bounded by the value's length, whatever follows its bytes.
    Text t = scalarText(p, v);
    std::string text(t.bytes, t.length);
    writeUrl(p.ctx, text.c_str(), p.spec.urlQuery ? UrlMode::Query : UrlMode::Path);
    break;
  }
  case OutputMode::JavaScript:
  {
    Text t = scalarText(p, v);
    if (v.type == ValueType::String) javaScript(p, t);
    else put(p, std::string_view(t.bytes, t.length));
    break;
  }
  case OutputMode::Sql:
    // "Qh": a host variable of the database tag.
    if (p.spec.hidden) printHostVariable(p.m, v);
    else printQuoted(p.ctx, v, DisplayMode::Html);
    break;
  case OutputMode::Cell:
    cellStart(p);
    escaped(p, scalarText(p, v));
    put(p, "</td>");
    break;
  case OutputMode::Input: inputField(p, scalarText(p, v), name); break;
  case OutputMode::CellInput:
    cellStart(p);
    inputField(p, scalarText(p, v), name);
    put(p, "</td>");
    break;
  }
}

// ---- names

// Writes the name; true when nothing more is to be written.
bool writeName(Printer &p, const Value &v, const ValueName &name) {
  std::string text = nameText(p, name);
  if (p.spec.namesOnly) {
    put(p, text);
    return true;
  }
  if (p.spec.mode == OutputMode::Quoted && v.type == ValueType::Boolean) {
    if (v.integer) put(p, text);
    return true;
  }
  if (isCell(p.spec.mode)) {
    put(p, "<td>");
    put(p, text);
    put(p, "</td>");
  } else {
    put(p, text);
    put(p, "=");
  }
  return false;
}

// ---- values, tuples and closures

void printValue(Printer &p, const Value &value, const ValueName &name, std::string_view lead);

void namedTableStart(Printer &p, const ValueName &name) {
  std::string text = nameText(p, name);
  put(p, "<table><tr><td>");
  put(p, text);
  put(p, "=</td><td>");
}

void printList(Printer &p, Tuple *t, const std::string &prefix);

// Fields of a list: Nulls skipped where the mode prints nothing for them,
// tuples skipped except in mode U, where they are nested lists.
bool skipField(const Printer &p, const Value &v) {
  if (v.type == ValueType::Error && p.spec.undefinedAsNull)
    return nullIsNothing(p.spec.mode) && !p.spec.nullLetter;
  if (v.type == ValueType::Null) return nullIsNothing(p.spec.mode) && !p.spec.nullLetter;
  return v.type == ValueType::Tuple && p.spec.mode != OutputMode::Url;
}

std::string_view defaultSeparator(OutputMode mode) {
  switch (mode) {
  case OutputMode::Html:
  case OutputMode::Quoted: return " ";
  case OutputMode::Raw: return "\t";
  case OutputMode::Url: return "&amp;";
  case OutputMode::Sql: return ",";
  case OutputMode::JavaScript: return ";";
  default: return "\n";
  }
}

void printNestedList(Printer &p, const Value &v, const std::string &prefix, Ident ident) {
  if (!v.tuple) return;
  for (const Tuple *open : p.openLists)
    if (open == v.tuple) return; // a tuple inside itself is printed once
  const char *text = ident ? identText(p.ctx, ident) : nullptr;
  printList(p, v.tuple, text ? prefix + text + "." : prefix);
}

void printList(Printer &p, Tuple *t, const std::string &prefix) {
  checkStackDepth(p.ctx);
  p.openLists.push_back(t);
  std::string_view separator = p.spec.lead.empty() ? defaultSeparator(p.spec.mode) : p.spec.lead;
  bool first = true;
  for (std::int32_t i = 0; i < t->count; ++i) {
    const Field &f = t->fields[i];
    if (skipField(p, f.value)) continue;
    if (!first) put(p, separator);
    first = false;
    if (f.value.type == ValueType::Tuple) printNestedList(p, f.value, prefix, f.ident);
    else printValue(p, f.value, ValueName{prefix, f.ident}, {});
  }
  p.openLists.pop_back();
}

void printTuple(Printer &p, Tuple *t, const ValueName &name, std::string_view lead) {
  if (!t) return;
  if (p.spec.mode == OutputMode::Html && !p.spec.list) {
    put(p, lead);
    if (!namePrinted(p, name)) {
      printTupleTable(p.ctx, t, name.ident);
      return;
    }
    namedTableStart(p, name);
    printTupleTable(p.ctx, t, name.ident);
    put(p, "</td></tr></table>");
    return;
  }
  std::string prefix;
  bool named = p.spec.mode != OutputMode::Html && p.spec.printName && p.spec.list && name.ident;
  if (named) prefix = nameText(p, name) + ".";
  printList(p, t, prefix);
}

void printClosure(Printer &p, const Value &v, const ValueName &name, std::string_view lead) {
  put(p, lead);
  if (namePrinted(p, name)) {
    namedTableStart(p, name);
    put(p, "Closure[");
    if (v.tuple) printTupleTable(p.ctx, v.tuple, kNoIdent);
    put(p, "]</td></tr></table>");
    return;
  }
  put(p, "Closure[");
  if (v.tuple) printTupleTable(p.ctx, v.tuple, kNoIdent);
  put(p, "Closure]");
}

void printValue(Printer &p, const Value &value, const ValueName &name, std::string_view lead) {
  Value v = value;
  if (v.type == ValueType::Error) {
    if (!p.spec.undefinedAsNull) runtimeError(p.ctx, kUndefinedFieldOrVariable);
    v = nullValue();
  }
  if (v.type == ValueType::Tuple) return printTuple(p, v.tuple, name, lead);
  if (v.type == ValueType::Closure) return printClosure(p, v, name, lead);
  NullOutput null;
  if (v.type == ValueType::Null) {
    null = nullOutput(p.spec);
    if (null.nothing) return;
    if (!null.text) v = null.value;
  }
  put(p, lead);
  if (namePrinted(p, name) && writeName(p, v, name)) return;
  if (p.spec.namesOnly) return;
  if (null.text) put(p, null.text);
  else writeInMode(p, v, name);
}

} // namespace

void printFormatted(Machine &m, const Value &v, Ident name, const Value &format) {
  if (format.type != ValueType::String) runtimeError(m.ctx, kFormatNotString);
  std::string_view text(format.bytes ? format.bytes : "", format.bytes ? format.length : 0);
  FormatSpec spec = parseFormat(m.ctx, text);
  Printer p{m, m.ctx, spec, {}};
  printValue(p, v, ValueName{{}, name}, spec.lead);
}
