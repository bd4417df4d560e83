#include "debug/source_edit.h"

#include <fstream>
#include <iterator>
#include <string_view>

#include "core/context.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/messages.h"
#include "debug/source_display.h"

namespace {

constexpr char kCannotRead[] = "Can not read file for editing";

// The first block of a page can have markers of its own; only 's' makes use of that.
struct Markers {
  const char *firstOpening, *opening, *firstClosing, *closing;
};

Markers markersOf(char marker) {
  switch (marker) {
  case '%': return {"<%", "<%", "%>", "%>"};
  case 'h':
    return {"<script language=\"korvex\">", "<script language=\"korvex\">", "<!--korvex--></script>",
            "<!--korvex--></script>"};
  case 's': return {"<script language=\"skorvex\">", "<server>", "<!--korvex--></script>\n", "</server>\n"};
  case 'n': return {"", "", "", ""};
  // Takes 'c' and every unknown letter, since chooseMarker passes on whatever character the field
  // begins with.
  default: return {"<!--korvex>", "<!--korvex>", "<korvex-->", "<korvex-->"};
  }
}

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies a file to the sink with its code blocks marked, applying the
// file's marks in order.
class Editor {
public:
  Editor(RequestContext &ctx, std::string_view text, std::uint16_t file, char marker)
      : ctx_(ctx), text_(text), file_(file), markers_(markersOf(marker)) {}

  void run() {
    for (const Message *m = ctx_.errors->messageHead; m; m = m->next) {
      if (m->pos.file != file_) continue;
      copyUpTo(m->pos.line, m->pos.column);
      apply(*m);
    }
    copyUpTo(0x7fffffff, 1);
    // Covers a block whose closing was still waiting when the text ended.
    if (open_) close();
  }

private:
  void put(const char *text) { sinkPutString(ctx_, text); }

  void writeChar(char c) {
    // Carriage returns are dropped, though the callers still count them as a column.
    if (c == '\r') return;
    // The waiting marker goes in before the first visible character, so the white space passed
    // meanwhile ends up inside the block.
    if (closePending_ && !isWhite(c)) close();
    sinkPutChar(ctx_, c);
  }

  void copyUpTo(int line, int column) {
    while (at_ < text_.size() && (line_ < line || (line_ == line && column_ < column))) {
      char c = text_[at_];
      // Leaves the line end unread when the position lies beyond the end of its line.
      if (c == '\n' && line_ == line) return;
      ++at_;
      writeChar(c);
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
  }

  // Writes the tag's closing > (or />) that the mark stands before.
  void copyTagEnd() {
    if (at_ < text_.size() && text_[at_] == '/') writeAt();
    if (at_ < text_.size() && text_[at_] == '>') writeAt();
  }
  void writeAt() {
    writeChar(text_[at_++]);
    ++column_;
  }

  void openBlock() {
    if (closePending_) {
      closePending_ = false; // tags separated only by white space share the block
      return;
    }
    if (open_) return;
    put(blocks_ == 0 ? markers_.firstOpening : markers_.opening);
    open_ = true;
    ++blocks_;
  }
  void dueToClose() {
    if (!open_ || closePending_) return;
    // Only the first block waits for a following tag; later ones close at once.
    if (blocks_ == 1) closePending_ = true;
    else close();
  }
  void close() {
    put(blocks_ == 1 ? markers_.firstClosing : markers_.closing);
    open_ = closePending_ = false;
  }

  void apply(const Message &m) {
    if (m.form <= kTextMessageWithInfo) {
      // Before any block is open, this makes the next one use the ordinary opening marker and
      // count as the second.
      blocks_ = 1;
      return;
    }
    switch (static_cast<MarkKind>(m.form)) {
    case MarkKind::TagStart: openBlock(); break;
    case MarkKind::TagEnd:
      copyTagEnd();
      dueToClose();
      break;
    case MarkKind::CommentStart:
      // A comment within running code must not end that block. One met while a closing waits joins
      // the block and makes it due to close again.
      commentInsideBlock_ = open_ && !closePending_;
      openBlock();
      break;
    case MarkKind::CommentEnd:
      if (!commentInsideBlock_) dueToClose();
      break;
    case MarkKind::IncludeName: blocks_ = 1; break;
    case MarkKind::ModeSwitch:
      // An old marker: its text is dropped, the new markers take its place.
      skipMarkerText(text_, at_, line_, column_, m.messageClass, m.extra);
      break;
    default: break;
    }
  }

  RequestContext &ctx_;
  std::string_view text_;
  std::uint16_t file_;
  Markers markers_;
  std::size_t at_ = 0;
  int line_ = 1, column_ = 1;
  bool open_ = false, closePending_ = false, commentInsideBlock_ = false;
  int blocks_ = 0;
};

} // namespace

char chooseMarker(RequestContext &ctx, const char *markerField) {
  if (markerField && *markerField) return markerField[0];
  const std::optional<std::string_view> &agent = ctx.env->userAgent;
  if (!agent) return 'c';
  // The order matters: Internet Explorer's agent string also contains "Mozilla", so that test
  // comes last.
  if (agent->find("FrontPage") != std::string_view::npos) return '%';
  if (agent->find("MSIE") != std::string_view::npos) return '%';
  if (agent->find("Mozilla") != std::string_view::npos) return 's';
  return 'c';
}

void editFile(RequestContext &ctx, const std::string &fileName, char marker) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    addTextMessageWithInfo(ctx, kCannotRead, MessageClass::Fatal, kNoPosition, InfoClass::Text, fileName.c_str());
    return;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Editor(ctx, text, sourceFileNumber(ctx, fileName), marker).run();
}

