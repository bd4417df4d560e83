// The request's message list: compile errors, repairs and notes in the order
// they were recorded, and the source marks the scanner leaves for the source
// display. A fatal message is never stored: it ends the request.
#pragma once

#include <cstdint>

#include "core/idents.h"
#include "core/positions.h"

struct RequestContext;

enum class MessageClass : std::int32_t { Fatal = 1, Error = 3, Repair = 5, Information = 7 };

// How the info item of a message becomes text. The item is passed as a
// pointer to it; for Text and DirectoryList the pointer is the text itself.
enum class InfoClass : std::int32_t {
  Int32 = 1,         // ": %d"
  Int16 = 2,         // ": %d"
  Char = 6,          // ": %c"
  Text = 7,          // ": %s"
  Ident = 9,         // ": %s" with the spelling; empty for identifier 0
  DirectoryList = 10 // ";"-separated; each run of ";" becomes a line break and two tabs
};

// Message codes and their texts
constexpr std::int32_t kSyntaxError = 1;       // "syntax error"
constexpr std::int32_t kExpectedTokens = 2;    // "Syntax error, expected tokens"
constexpr std::int32_t kRestartPoint = 3;      // "restart point"
constexpr std::int32_t kTokenInserted = 4;     // "token inserted"
constexpr std::int32_t kIllegalCharacter = 6;  // "illegal character"
constexpr char kIllegalCharacterText[] = "illegal character";

enum MessageForm : std::uint8_t {
  kCodedMessage = 0,
  kCodedMessageWithInfo = 1,
  kTextMessage = 2,
  kTextMessageWithInfo = 3,
  // 4 and up: source marks, the form being the mark's kind
};

enum class MarkKind : std::uint8_t {
  TagStart = 4,     // start of a language tag name
  TagEnd = 5,       // the closing > or /> of a language tag
  IncludeName = 6,  // the file name of a static include, with the name as text
  CommentStart = 7,
  CommentEnd = 8,   // a line comment ends kLineCommentLength columns on: the rest of the line
  StringOpen = 9,
  StringClose = 10,
  ModeSwitch = 11,  // page text <-> script text, with two extra values
};
constexpr int kLineCommentLength = 2000;

struct Message {
  Message *next;
  Position pos;
  std::uint8_t form;
  std::int32_t code;         // forms 0, 1
  std::int32_t messageClass; // forms 0-3; the first extra value of mark 11
  const char *info;          // formatted info (forms 1, 3); the text of mark 6
  const char *text;          // forms 2, 3; borrowed, lives as long as the request
  std::int32_t extra;        // the second extra value of mark 11
};

void addMessage(RequestContext &ctx, std::int32_t code, MessageClass cls, Position pos);
void addMessageWithInfo(RequestContext &ctx, std::int32_t code, MessageClass cls, Position pos, InfoClass infoClass,
                        const void *info);
void addTextMessage(RequestContext &ctx, const char *text, MessageClass cls, Position pos);
void addTextMessageWithInfo(RequestContext &ctx, const char *text, MessageClass cls, Position pos,
                            InfoClass infoClass, const void *info);

// Source marks are recorded only while source marking is on.
void setSourceMarking(RequestContext &ctx, bool on);
void addSourceMark(RequestContext &ctx, MarkKind kind, Position pos, int columnOffset);
void addSourceMarkValues(RequestContext &ctx, MarkKind kind, Position pos, int columnOffset, std::int32_t extra1,
                         std::int32_t extra2);
void addSourceMarkText(RequestContext &ctx, MarkKind kind, Position pos, int columnOffset, const char *text);

// compiledClean: set before a page or text is compiled; any stored message
// clears it, marks leave it alone.
void setCompiledClean(RequestContext &ctx);
bool compiledClean(const RequestContext &ctx);

// The info item as stored text (pool memory); "" for a missing item.
const char *formatInfo(RequestContext &ctx, InfoClass infoClass, const void *info);
// The text of a message code (" error code: %d" for codes without one).
const char *messageCodeText(RequestContext &ctx, std::int32_t code);

// Writes the messages inside "<pre>" and "</pre>\n" to the current sink and
// empties the list. Marks are not printed.
void printMessages(RequestContext &ctx);
// One message as the list prints it: position, text, info and a line feed.
void printMessage(RequestContext &ctx, const Message &m);
// The name of a source file between two texts, escaped: a name is text, not
// HTML.
void writeFileLine(RequestContext &ctx, const char *before, std::uint16_t file, const char *after);
