#include "debug/source_display.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/context.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/messages.h"
#include "core/pool.h"
#include "debug/tree_children.h"
#include "frontend/definitions.h"
#include "frontend/tags.h"

namespace {

constexpr char kCannotRead[] = "Can not read file for pretty print";
constexpr char kArrow[] = "<a name=\"here\"><font color=\"ff0000\"><blink><b>-></b></blink></font></a>";

// Styles: what entering and leaving each one writes (3 is unused).
struct Style {
  const char *opening;
  const char *closing;
};
// The closings of 4, 5 and 11 also end an anchor that their openings do not write:
// walkDefinitionName, writeDefinitionLink and applyRecord write it just after entering the style.
constexpr Style kStyles[] = {
    {"", ""},                                                 // 0 page text
    {"<font color=blue>", "</font>"},                         // 1 inside a tag
    {"<font color=\"#800080\">", "</font>"},                  // 2 tag names, unknown calls
    {"", ""},                                                 // 3
    {"<font size=\"+1\" color=blue>", "</a></font>"},         // 4 a definition's name, with its anchor
    {"<font color=\"#800080\">", "</font></a>"},              // 5 a call linked to its definition
    {"<font color=\"red\"><i>", "</i></font>"},               // 6 comments
    {"<font color=\"#000080\">", "</font>"},                  // 7 strings
    {"<font color=\"orange\"><b>", "</b></font>"},            // 8 other messages
    {"<font color=\"red\"><b>", "</b></font>"},               // 9 syntax errors
    {"<font color=\"green\"><i>", "</i></font>"},             // 10 messages under a line
    {"<font color=\"#c0c000\">", "</a></font>"},              // 11 an include's file name, linked
    {"<font color=\"#008000\"><b><blink>", "</blink></b></font>"}, // 12 a token the parser inserted
};
// These values index kStyles, so both must change together.
enum : int { kText = 0, kInTag = 1, kTagName = 2, kDefName = 4, kLinkedCall = 5, kComment = 6, kString = 7,
             kOtherMessage = 8, kErrorPlace = 9, kMessageText = 10, kIncludeName = 11, kInserted = 12 };

// A record's form is either a message form or a MarkKind: values up to kTextMessageWithInfo are
// messages, and applyRecord casts the ones above to MarkKind.
bool isMessage(const Message &m) { return m.form <= kTextMessageWithInfo; }
bool isCoded(const Message &m) { return m.form == kCodedMessage || m.form == kCodedMessageWithInfo; }
// Styles that end with the word they colour: writeChar leaves them at white space, ';', '?' or
// '>', and copyUpTo at a line end.
bool namesOrCall(int style) { return style == kTagName || style == kDefName || style == kLinkedCall; }

// Ignores the file, so it only makes sense between records of one run in sortMessages.
bool positionBefore(const Message &a, const Message &b) {
  return a.pos.line < b.pos.line || (a.pos.line == b.pos.line && a.pos.column < b.pos.column);
}

void writeEscapedUrl(RequestContext &ctx, std::string_view url) {
  writeHtml(ctx, url.data(), Escaping::On, url.size());
}

} // namespace

std::uint16_t sourceFileNumber(const RequestContext &ctx, const std::string &name) {
  // File numbers start at 1, which leaves 0 free for "not found"; without a source table the loop
  // does not run.
  for (std::size_t i = 1; i <= (ctx.sources ? ctx.sources->count : 0); ++i)
    if (name == sourceFileName(ctx, static_cast<std::uint16_t>(i))) return static_cast<std::uint16_t>(i);
  return 0;
}

void sortMessages(RequestContext &ctx) {
  ErrorState &errors = *ctx.errors;
  std::vector<Message *> all;
  for (Message *m = errors.messageHead; m; m = m->next) all.push_back(m);
  // Runs of records of one file (a record without a file joins any run) are
  // sorted stably; a record never passes one of another file.
  for (std::size_t begin = 0; begin < all.size();) {
    std::uint16_t file = all[begin]->pos.file;
    std::size_t end = begin + 1;
    // A run that starts without a file takes the first file number it meets. With files 0, 2, 0,
    // 2, 3 the run becomes one of file 2 at the second record, takes in the third and fourth, and
    // ends before the 3.
    for (; end < all.size(); ++end) {
      std::uint16_t f = all[end]->pos.file;
      if (f != 0 && file != 0 && f != file) break;
      if (file == 0) file = f;
    }
    // Stability matters: records at the same position keep the order in which they were recorded.
    std::stable_sort(all.begin() + begin, all.begin() + end,
                     [](const Message *a, const Message *b) { return positionBefore(*a, *b); });
    begin = end;
  }
  // The records stay where they are; only their links, the head and the tail are rewritten to the
  // sorted order.
  for (std::size_t i = 0; i < all.size(); ++i) all[i]->next = i + 1 < all.size() ? all[i + 1] : nullptr;
  errors.messageHead = all.empty() ? nullptr : all.front();
  errors.messageTail = all.empty() ? nullptr : all.back();
}

// Styles do not nest: the old one is closed before the new one opens, and entering the current
// style writes nothing.
void SourceDisplay::setStyle(int style) {
  if (style == style_) return;
  sinkPutString(ctx_, kStyles[style_].closing);
  sinkPutString(ctx_, kStyles[style].opening);
  style_ = style;
}

// The counter is not reset between files, so the chain runs on through all files shown by one
// object. After three message groups the last link names msg4, which is the anchor written here.
void SourceDisplay::writeLastAnchor() { sinkPrintf(ctx_, "<a name=\"msg%i\">", messageCounter_ + 1); }

// Runs before the first character of a line, when the messages queued on the line above can be
// printed beneath it.
void SourceDisplay::lineStart() {
  if (queued_ > 0) {
    // A style may span lines, such as a long comment; it is closed around the messages and
    // reopened after them.
    int current = style_;
    sinkPrintf(ctx_, "<a name=\"msg%i\">", ++messageCounter_);
    setStyle(kText);
    sinkPutChar(ctx_, '\n');
    setStyle(kMessageText);
    for (int i = 0; i < queued_; ++i) printMessage(ctx_, *queue_[i]);
    queued_ = 0;
    sinkPrintf(ctx_, "<a href=\"#msg%i\"><font color=\"green\">Next Error</font></a><br>", messageCounter_ + 1);
    setStyle(kText);
    setStyle(current);
  }
  sinkPutChar(ctx_, '\n');
  // The limit also catches the last call from displayFile: line_ is then kEndOfFile, and no number
  // may follow the final messages.
  if (ctx_.errors->componentLevel <= 0 || line_ >= 32767) return;
  if (line_ % 10 == 1) {
    sinkPrintf(ctx_, "<script>lnr(%i)</script>", line_);
    return;
  }
  if (line_ < 10) sinkPutString(ctx_, "&nbsp;");
  if (line_ < 100) sinkPutString(ctx_, "&nbsp;");
  sinkPrintf(ctx_, "%i  ", line_);
}

void SourceDisplay::writeChar(char c) {
  switch (c) {
  case '\t':
    if (namesOrCall(style_)) setStyle(kInTag);
    // A tab writes at least one blank and stops at column 9, 17, 25 and so on: from column 3 it
    // writes six, from column 9 eight.
    do {
      sinkPutChar(ctx_, ' ');
      ++column_;
    } while (column_ % 8 != 1);
    return;
  case ' ':
    if (namesOrCall(style_)) setStyle(kInTag);
    sinkPutChar(ctx_, ' ');
    break;
  case ';':
  case '?':
    // Written before the style ends, so it still has the name's colour; a blank is written after
    // the change.
    sinkPutChar(ctx_, c);
    if (namesOrCall(style_)) setStyle(kInTag);
    break;
  case '<': sinkPutString(ctx_, "&lt;"); break;
  case '>':
    // Leaves the name style for page text, so the test below then picks the plain form; the bold
    // one is for a '>' met inside a tag or include name.
    if (namesOrCall(style_)) setStyle(kText);
    sinkPutString(ctx_, style_ == kInTag || style_ == kIncludeName ? "<b>&gt;</b>" : "&gt;");
    // An include tag records no end of its own: its name's link ends here.
    if (style_ == kIncludeName) setStyle(kText);
    break;
  default:
    // Printable ASCII the HTML writer leaves alone goes straight out.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '&' && c != '^') sinkPutChar(ctx_, c);
    else writeHtml(ctx_, &c, Escaping::On, 1);
    break;
  }
  ++column_;
}

// Copies the file up to (line, column); on earlier lines to their ends.
void SourceDisplay::copyUpTo(int line, int column) {
  while (line_ < line || (line_ == line && column_ < column)) {
    if (!arrowWritten_ && line_ == target_.line && column_ == target_.column) {
      sinkPutString(ctx_, kArrow);
      arrowWritten_ = true;
    }
    // Past the end of the text the wanted position counts as reached, which ends the loop even for
    // kEndOfFile.
    if (at_ >= text_.size()) {
      line_ = line;
      column_ = column;
      return;
    }
    char c = text_[at_];
    if (c == '\n') {
      if (namesOrCall(style_)) setStyle(kInTag);
      // The line end stays unread. The next call for a later line writes it, together with the
      // messages queued until then.
      if (line_ == line) return; // the position lies beyond the end of its line
      ++at_;
      ++line_;
      column_ = 1;
      lineStart();
      continue;
    }
    ++at_;
    writeChar(c);
  }
  // The loop stops before looking at its end position, so an arrow due exactly there is written
  // here; arrowWritten_ keeps the next call from repeating it.
  if (!arrowWritten_ && line_ == target_.line && column_ == target_.column) {
    sinkPutString(ctx_, kArrow);
    arrowWritten_ = true;
  }
}

// Strictly before: a record at the same position as a node is applied only by the next advance,
// after the node has set its style.
bool SourceDisplay::before(const Message &m, int line, int column) const {
  return m.pos.line < line || (m.pos.line == line && m.pos.column < column);
}

// Needs a non-null cursor_. Records of other files, and those without a file, are passed over.
void SourceDisplay::nextRecord() {
  do cursor_ = cursor_->next;
  while (cursor_ && !inThisFile(cursor_->pos));
}

// The order is fixed: earlier records, then the remaining text, then the style, which must not
// colour text before the position. For a position already passed nothing is copied, but the style
// still changes.
void SourceDisplay::advanceTo(int line, int column, int style) {
  while (cursor_ && before(*cursor_, line, column)) {
    copyUpTo(cursor_->pos.line, cursor_->pos.column);
    applyRecord(*cursor_);
    nextRecord();
  }
  copyUpTo(line, column);
  setStyle(style);
  // A comment or message that follows returns to this style when it ends.
  previous_ = style;
}

// Nodes that come from another file, such as an include, leave the display where it is.
void SourceDisplay::advance(Position pos, int style) {
  if (inThisFile(pos)) advanceTo(pos.line, pos.column, style);
}

// Messages without a code count as code 0 and take the default branch.
void SourceDisplay::applyMessage(const Message &m) {
  std::int32_t code = isCoded(m) ? m.code : 0;
  // Keeps the style from before the first highlight. A second message inside an error place must
  // not overwrite it, or the restart point would return to the error colour.
  auto highlight = [&](int style) {
    if (style_ != kOtherMessage && style_ != kErrorPlace) previous_ = style_;
    setStyle(style);
  };
  switch (code) {
  case kSyntaxError:
  case kExpectedTokens: highlight(kErrorPlace); break;
  case kRestartPoint: setStyle(previous_); break;
  case kIllegalCharacter:
    highlight(kErrorPlace);
    // Consumes the character here so that it alone gets the error colour. A line end is left to
    // copyUpTo, which counts lines.
    if (at_ < text_.size() && text_[at_] != '\n') writeChar(text_[at_++]);
    setStyle(previous_);
    break;
  case kTokenInserted: {
    highlight(kInserted);
    const char *inserted = m.info ? m.info : "";
    // The info may begin with a separator: ": )" is shown as ")".
    if (inserted[0] == ':' && inserted[1] == ' ') inserted += 2;
    writeHtml(ctx_, inserted, Escaping::On);
    setStyle(previous_);
    break;
  }
  default: highlight(kOtherMessage); break;
  }
  // Syntax errors and restart points only change the colour. Beyond kMaxQueued messages before a
  // line start, further ones are highlighted but not printed. The queue holds pointers, so the
  // records must live until lineStart.
  if (code != kSyntaxError && code != kRestartPoint && queued_ < kMaxQueued) queue_[queued_++] = &m;
}

void SourceDisplay::applyRecord(const Message &m) {
  const Message *last = lastApplied_;
  lastApplied_ = &m;
  if (target_.positionData)
    sinkPrintf(ctx_, "[%i:%i,m%i/%i]", m.pos.line, m.pos.column, m.form, isCoded(m) ? m.code : 0);
  if (isMessage(m)) {
    applyMessage(m);
    return;
  }
  // Compares with the record applied directly before this one, whether or not that one had an
  // effect.
  bool sameKindAsLast = last && last->form == m.form && last->pos.line == m.pos.line;
  switch (static_cast<MarkKind>(m.form)) {
  case MarkKind::TagStart:
    if (sameKindAsLast && last->pos.column == m.pos.column) return;
    // walkCall may already have opened a link at this very position; changing the style would end
    // the link before the name is written.
    if (style_ != kLinkedCall) setStyle(kTagName);
    break;
  case MarkKind::TagEnd: setStyle(kText); break;
  case MarkKind::IncludeName: {
    // Marks in neighbouring columns belong to one name: since lastApplied_ moves on even for a
    // skipped mark, columns 14, 15 and 16 give a single link.
    if (sameKindAsLast && last->pos.column + 1 == m.pos.column) return;
    setStyle(kIncludeName);
    const char *name = m.info ? m.info : "";
    sinkPutString(ctx_, "<a href=\"");
    writeEscapedUrl(ctx_, localUrl(ctx_));
    sinkPutString(ctx_, "?$debug=pp&$file=");
    writeUrl(ctx_, name, UrlMode::Query);
    sinkPutChar(ctx_, '#');
    writeUrl(ctx_, name, UrlMode::Query);
    sinkPutString(ctx_, "\">");
    break;
  }
  case MarkKind::CommentStart:
    // A repeated start inside a comment must not make the comment its own style to return to.
    if (style_ != kComment) previous_ = style_;
    setStyle(kComment);
    break;
  case MarkKind::CommentEnd: setStyle(previous_); break;
  case MarkKind::StringOpen: setStyle(kString); break;
  case MarkKind::StringClose: setStyle(kInTag); break;
  // For this mark messageClass and extra hold the line ends and the columns to skip.
  case MarkKind::ModeSwitch:
    // The editor's marker around script text is skipped without output.
    skipMarkerText(text_, at_, line_, column_, m.messageClass, m.extra);
    break;
  default: break;
  }
}

// Example: with 1 line and 3 columns, "ab", a line end and "cdef" leave `at` on the "f", one line
// further and in column 4. Both loops stop at the end of the text.
void skipMarkerText(std::string_view text, std::size_t &at, int &line, int &column, int lines, int columns) {
  for (int i = 0; i < lines && at < text.size(); ++at) {
    if (text[at] == '\n') {
      ++i;
      ++line;
      column = 1;
    }
  }
  for (int i = 0; i < columns && at < text.size(); ++i, ++at) ++column;
}

void SourceDisplay::writeDefinitionLink(Node *definition, const char *name) {
  sinkPutString(ctx_, "<a href=\"");
  // A definition in this file needs only the fragment; one elsewhere needs the address of that
  // file's display. The "UT" name must match the anchor written by walkDefinitionName.
  if (definition->pos.file != file_) {
    writeEscapedUrl(ctx_, localUrl(ctx_));
    sinkPutString(ctx_, "?$debug=pp&$file=");
    writeUrl(ctx_, sourceFileName(ctx_, definition->pos.file), UrlMode::Query);
  }
  sinkPutString(ctx_, "#UT");
  writeHtml(ctx_, name, Escaping::On);
  sinkPutString(ctx_, "\">");
}

namespace {

// The last line of a definition: the furthest line any node of it stands on.
int lastLine(Node *n, int line) {
  // Follows `next`, so one call covers a node and all its later siblings; the result never falls
  // below the `line` passed in.
  for (; n; n = n->next) {
    if (n->pos.line > line) line = n->pos.line;
    if (n->kind == TKdef || n->kind == TKdefenv) {
      auto *d = reinterpret_cast<Definition *>(n);
      line = lastLine(d->body, lastLine(d->params, line));
    } else if (isUserCall(n->kind)) {
      auto *c = reinterpret_cast<UserCallNode *>(n);
      // The closing tag can stand below the last node of the body.
      if (c->closePos.line > line) line = c->closePos.line;
      line = lastLine(c->body, lastLine(c->args, line));
    } else if (n->kind == TKclass) {
      line = lastLine(reinterpret_cast<ClassRecord *>(n)->methods, line);
    } else {
      forEachChild(n, [&](Node *c, ChildKind) { line = lastLine(c, line); });
    }
  }
  return line;
}

// The definition a user tag call reaches: a global one, or a method of the
// node's class or of the class around the call.
Node *calledDefinition(RequestContext &ctx, const UserCallNode &call, ClassRecord *currentClass) {
  // A call with a class record links to the class itself.
  if (call.classRecord) return call.classRecord;
  unsigned variant = call.header.kind;
  if (variant == kCallGlobal || variant == kCallGlobalClass) return globalDefinition(ctx, call.name);
  // Outside a class there is nothing to search, and walkCall then shows a plain tag name.
  return currentClass ? findMethod(ctx, currentClass, call.name) : nullptr;
}

} // namespace

// `offset` is the distance from the record's position to its name: a TKdef record at column 2 has
// its name at column 6.
void SourceDisplay::walkDefinitionName(Node *record, int offset, Node *body) {
  Ident name = record->kind == TKclass ? reinterpret_cast<ClassRecord *>(record)->name
                                       : reinterpret_cast<Definition *>(record)->name;
  if (inThisFile(record->pos)) {
    advanceTo(record->pos.line, record->pos.column + offset, kDefName);
    sinkPutString(ctx_, "<a name=\"UT");
    if (const char *text = identText(ctx_, name)) writeHtml(ctx_, text, Escaping::On);
    sinkPutString(ctx_, "\">");
    if (ctx_.errors->componentLevel != 0)
      sinkPrintf(ctx_, "<script>ldef(%i,%i);</script>", record->pos.line, lastLine(body, record->pos.line));
  }
  // The body is walked even when the record stands in another file, as nodes below it may belong
  // to this one.
  walkList(body);
}

void SourceDisplay::walkCall(Node *n) {
  auto *call = reinterpret_cast<UserCallNode *>(n);
  Node *definition = calledDefinition(ctx_, *call, currentClass_);
  const char *name = identText(ctx_, call->name);
  // A definition without a file number has no display to link to, so its call is coloured like an
  // unknown one.
  if (definition && definition->pos.file != 0 && name) {
    if (inThisFile(n->pos)) {
      advanceTo(n->pos.line, n->pos.column, kLinkedCall);
      writeDefinitionLink(definition, name);
    }
  } else {
    advance(n->pos, kTagName);
  }
  walkList(call->args);
  walkList(call->body);
}

void SourceDisplay::walkList(Node *n) {
  for (; n; n = n->next) walk(n);
}

void SourceDisplay::walk(Node *n) {
  if (!n) return;
  switch (n->kind) {
  case TKdef:
  case TKdefenv: {
    auto *d = reinterpret_cast<Definition *>(n);
    walkList(d->params);
    walkDefinitionName(n, n->kind == TKdef ? 4 : 7, d->body);
    return;
  }
  case TKclass: {
    ClassRecord *outer = currentClass_;
    // Method calls inside the class are looked up through currentClass_; the outer value is put
    // back because classes can nest.
    currentClass_ = reinterpret_cast<ClassRecord *>(n);
    walkDefinitionName(n, 9, currentClass_->methods);
    currentClass_ = outer;
    return;
  }
  case TKclassinit: return; // hoisted: the call itself stands in the page
  default: break;
  }
  if (isUserCall(n->kind)) {
    walkCall(n);
    return;
  }
  // Other nodes write nothing themselves and only lead to the definitions and calls below them.
  // Siblings are followed only for children that are lists.
  bool known = forEachChild(n, [&](Node *c, ChildKind kind) {
    if (kind == ChildKind::List) walkList(c);
    else walk(c);
  });
  if (!known) std::printf("Unknown Token %i\n", n->kind);
}

void SourceDisplay::displayFile(Node *tree, const std::string &fileName, const std::string &shownName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    addTextMessageWithInfo(ctx_, kCannotRead, MessageClass::Fatal, kNoPosition, InfoClass::Text, fileName.c_str());
    return;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fileName_ = fileName;
  file_ = sourceFileNumber(ctx_, fileName);
  text_ = text;
  at_ = 0;
  line_ = column_ = 1;
  style_ = previous_ = kText;
  arrowWritten_ = false;
  queued_ = 0;
  lastApplied_ = nullptr;
  currentClass_ = nullptr;
  cursor_ = ctx_.errors->messageHead;
  while (cursor_ && !inThisFile(cursor_->pos)) cursor_ = cursor_->next;

  const std::string &name = shownName.empty() ? fileName : shownName;
  sinkPutString(ctx_, "<a name=\"");
  writeUrl(ctx_, name.c_str(), UrlMode::Query);
  sinkPutString(ctx_, "\">\n<h2> File: ");
  writeHtml(ctx_, name.c_str(), Escaping::On);
  sinkPutString(ctx_, " </h2>\n<script>line=0; filename=\"");
  writeUrl(ctx_, name.c_str(), UrlMode::Query);
  sinkPutString(ctx_, "\";\n</script>\n<pre>");
  lineStart();
  walkList(tree);
  advanceTo(kEndOfFile, 1, kText);
  lineStart();
  setStyle(kText);
  sinkPutString(ctx_, "</pre>");
  text_ = {};
}
