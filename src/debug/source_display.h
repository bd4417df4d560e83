// The source renderer's display form: a page source file as preformatted
// HTML with syntax colouring, the compiler's messages under the lines they
// concern (chained by "Next Error" links), a blinking arrow at a requested
// position, an anchor at every definition and a link from every call to the
// definition it reaches, in this file's display or another's.
//
// The file's characters, the sorted messages and source marks of the
// request's message list, and the syntax tree are merged in file order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/positions.h"

struct RequestContext;
struct Node;
struct Message;
struct ClassRecord;

// Where the arrow goes ($line, $column; 0 for none) and whether every mark
// shows its position data ($ppdebug).
struct DisplayTarget {
  int line = 0;
  int column = 0;
  bool positionData = false;
};

// The number of a source file of the last parse by its path; 0 for none.
std::uint16_t sourceFileNumber(const RequestContext &ctx, const std::string &name);

// Sorts the message list by line and column within each run of records of
// one file; records of different files keep their order.
void sortMessages(RequestContext &ctx);

// Passes over the text of an editor's marker without writing it: `lines`
// line ends, then `columns` characters, counting lines and columns.
void skipMarkerText(std::string_view text, std::size_t &at, int &line, int &column, int lines, int columns);

class SourceDisplay {
public:
  SourceDisplay(RequestContext &ctx, DisplayTarget target) : ctx_(ctx), target_(target) {}

  // Displays one file; a file that cannot be read is a fatal error. The
  // anchor and heading name it `shownName` when given (the name a link
  // asked for, as an include writes it), else by its path.
  void displayFile(Node *tree, const std::string &fileName, const std::string &shownName = {});
  // The anchor the last "Next Error" link leads to.
  void writeLastAnchor();

private:
  static constexpr int kMaxQueued = 10;
  static constexpr int kEndOfFile = 0x7fffffff;

  void setStyle(int style);
  void advance(Position pos, int style);
  void advanceTo(int line, int column, int style);
  void copyUpTo(int line, int column);
  void writeChar(char c);
  void lineStart();
  void applyRecord(const Message &m);
  void applyMessage(const Message &m);
  void nextRecord();
  bool before(const Message &m, int line, int column) const;
  bool inThisFile(Position pos) const { return pos.file != 0 && pos.file == file_; }

  void walkList(Node *n);
  void walk(Node *n);
  void walkDefinitionName(Node *record, int offset, Node *body);
  void walkCall(Node *n);
  void writeDefinitionLink(Node *definition, const char *name);

  RequestContext &ctx_;
  DisplayTarget target_;
  int messageCounter_ = 0;

  // The file being displayed
  std::string fileName_;
  std::uint16_t file_ = 0;
  std::string_view text_;
  std::size_t at_ = 0;
  int line_ = 1, column_ = 1;
  bool arrowWritten_ = false;
  int style_ = 0, previous_ = 0;
  const Message *cursor_ = nullptr;
  const Message *lastApplied_ = nullptr;
  const Message *queue_[kMaxQueued] = {};
  int queued_ = 0;
  ClassRecord *currentClass_ = nullptr;
};
