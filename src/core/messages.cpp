#include "core/messages.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/environment.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/pool.h"

namespace {

constexpr struct {
  std::int32_t code;
  const char *text;
} kCodeTexts[] = {
    {kSyntaxError, "syntax error"},
    {kExpectedTokens, "Syntax error, expected tokens"},
    {kRestartPoint, "restart point"},
    {kTokenInserted, "token inserted"},
    {kIllegalCharacter, kIllegalCharacterText},
};

// An "expected tokens" list is replaced by the first of these it contains.
constexpr const char *kClosingTagNames[] = {"/defenv", "/def",     "/if",    "/assign", "/while",
                                            "/db",     "/include", "/shell", "/mail",   "else"};
constexpr char kUserEnvironment[] = "/UserEnvironment";
constexpr char kDirectoryBreak[] = "\n\t\t";

ErrorState &stateOf(RequestContext &ctx) { return *ctx.errors; }

char *poolText(RequestContext &ctx, std::string_view a, std::string_view b = {}) {
  auto *text = static_cast<char *>(poolAlloc(ctx, a.size() + b.size() + 1));
  if (!a.empty()) std::memcpy(text, a.data(), a.size());
  if (!b.empty()) std::memcpy(text + a.size(), b.data(), b.size());
  text[a.size() + b.size()] = '\0';
  return text;
}

char *poolPrintf(RequestContext &ctx, const char *format, long long number) {
  char text[64];
  std::snprintf(text, sizeof text, format, number);
  return poolText(ctx, text);
}

const char *directoryList(RequestContext &ctx, const char *list) {
  std::size_t length = std::strlen(list);
  // Every ";" could start a run of its own: at most three bytes each.
  auto *text = static_cast<char *>(poolAlloc(ctx, length * 3 + 1));
  char *out = text;
  for (const char *p = list; *p;) {
    if (*p != ';') {
      *out++ = *p++;
      continue;
    }
    while (*p == ';') ++p;
    std::memcpy(out, kDirectoryBreak, 3);
    out += 3;
  }
  *out = '\0';
  return text;
}

const char *shortenExpectedTokens(const char *info) {
  for (const char *name : kClosingTagNames)
    if (std::strstr(info, name)) return name;
  return info;
}

const char *nameUserEnvironment(RequestContext &ctx, const char *info) {
  ErrorState &state = stateOf(ctx);
  if (!std::strstr(info, kUserEnvironment) || !state.innermostEnvironment) return info;
  Ident environment = state.innermostEnvironment(ctx);
  const char *name = identText(ctx, environment);
  return name ? poolText(ctx, "/", name) : info;
}

Message *newRecord(RequestContext &ctx, std::uint8_t form, Position pos) {
  Message *m = poolNew<Message>(ctx);
  *m = Message{};
  m->form = form;
  m->pos = pos;
  return m;
}

void append(RequestContext &ctx, Message *m) {
  ErrorState &state = stateOf(ctx);
  if (state.messageTail) state.messageTail->next = m;
  else state.messageHead = m;
  state.messageTail = m;
  if (m->form <= kTextMessageWithInfo) state.noErrorSoFar = false;
}

void store(RequestContext &ctx, std::uint8_t form, std::int32_t code, const char *text, MessageClass cls,
           Position pos, const char *info) {
  Message *m = newRecord(ctx, form, pos);
  m->code = code;
  m->text = text;
  m->messageClass = static_cast<std::int32_t>(cls);
  m->info = info;
  append(ctx, m);
}

Position shifted(Position pos, int columnOffset) {
  int column = pos.column + columnOffset;
  pos.column = static_cast<std::uint16_t>(column < 0 ? 0 : (column > 0xffff ? 0xffff : column));
  return pos;
}

Message *newMark(RequestContext &ctx, MarkKind kind, Position pos, int columnOffset) {
  if (!stateOf(ctx).sourceMarking) return nullptr;
  return newRecord(ctx, static_cast<std::uint8_t>(kind), shifted(pos, columnOffset));
}

} // namespace

const char *formatInfo(RequestContext &ctx, InfoClass infoClass, const void *info) {
  if (!info) return "";
  switch (infoClass) {
  case InfoClass::Int32: return poolPrintf(ctx, ": %lld", *static_cast<const std::int32_t *>(info));
  case InfoClass::Int16: return poolPrintf(ctx, ": %lld", *static_cast<const std::int16_t *>(info));
  case InfoClass::Char: return poolText(ctx, ": ", std::string_view(static_cast<const char *>(info), 1));
  case InfoClass::Text: return poolText(ctx, ": ", static_cast<const char *>(info));
  case InfoClass::Ident: {
    const char *spelling = identText(ctx, *static_cast<const Ident *>(info));
    return spelling ? poolText(ctx, ": ", spelling) : "";
  }
  case InfoClass::DirectoryList: return directoryList(ctx, static_cast<const char *>(info));
  }
  return poolPrintf(ctx, "info class: %lld", static_cast<std::int32_t>(infoClass));
}

const char *messageCodeText(RequestContext &ctx, std::int32_t code) {
  for (const auto &entry : kCodeTexts)
    if (entry.code == code) return entry.text;
  return poolPrintf(ctx, " error code: %lld", code);
}

void addMessage(RequestContext &ctx, std::int32_t code, MessageClass cls, Position pos) {
  if (cls == MessageClass::Fatal) fatalError(ctx, messageCodeText(ctx, code), pos, nullptr);
  store(ctx, kCodedMessage, code, nullptr, cls, pos, nullptr);
}

void addMessageWithInfo(RequestContext &ctx, std::int32_t code, MessageClass cls, Position pos, InfoClass infoClass,
                        const void *info) {
  if (info && infoClass == InfoClass::Text) {
    const char *text = static_cast<const char *>(info);
    if (code == kExpectedTokens) text = shortenExpectedTokens(text);
    if (code == kExpectedTokens || code == kTokenInserted) text = nameUserEnvironment(ctx, text);
    info = text;
  }
  const char *formatted = formatInfo(ctx, infoClass, info);
  if (cls == MessageClass::Fatal) fatalError(ctx, messageCodeText(ctx, code), pos, formatted);
  store(ctx, kCodedMessageWithInfo, code, nullptr, cls, pos, formatted);
}

void addTextMessage(RequestContext &ctx, const char *text, MessageClass cls, Position pos) {
  if (cls == MessageClass::Fatal) fatalError(ctx, text, pos, nullptr);
  store(ctx, kTextMessage, 0, text, cls, pos, nullptr);
}

void addTextMessageWithInfo(RequestContext &ctx, const char *text, MessageClass cls, Position pos,
                            InfoClass infoClass, const void *info) {
  const char *formatted = formatInfo(ctx, infoClass, info);
  if (cls == MessageClass::Fatal) fatalError(ctx, text, pos, formatted);
  if (text && std::strcmp(text, kIllegalCharacterText) == 0) {
    store(ctx, kCodedMessage, kIllegalCharacter, nullptr, cls, pos, nullptr);
    return;
  }
  store(ctx, kTextMessageWithInfo, 0, text, cls, pos, formatted);
}

void setSourceMarking(RequestContext &ctx, bool on) { stateOf(ctx).sourceMarking = on; }

void addSourceMark(RequestContext &ctx, MarkKind kind, Position pos, int columnOffset) {
  if (Message *m = newMark(ctx, kind, pos, columnOffset)) append(ctx, m);
}

void addSourceMarkValues(RequestContext &ctx, MarkKind kind, Position pos, int columnOffset, std::int32_t extra1,
                         std::int32_t extra2) {
  Message *m = newMark(ctx, kind, pos, columnOffset);
  if (!m) return;
  m->messageClass = extra1;
  m->extra = extra2;
  append(ctx, m);
}

void addSourceMarkText(RequestContext &ctx, MarkKind kind, Position pos, int columnOffset, const char *text) {
  Message *m = newMark(ctx, kind, pos, columnOffset);
  if (!m) return;
  m->info = poolStrdup(ctx, text);
  append(ctx, m);
}

void setCompiledClean(RequestContext &ctx) { stateOf(ctx).noErrorSoFar = true; }
bool compiledClean(const RequestContext &ctx) { return ctx.errors->noErrorSoFar; }

void printMessage(RequestContext &ctx, const Message &m) {
  if (hasPosition(m.pos)) {
    sinkPrintf(ctx, "at Line:%i Col:%i ", m.pos.line, m.pos.column);
    sinkPutString(ctx, ": ");
  }
  bool coded = m.form == kCodedMessage || m.form == kCodedMessageWithInfo;
  const char *text = coded ? messageCodeText(ctx, m.code) : m.text;
  if (text) sinkPutString(ctx, text);
  if (m.form == kCodedMessageWithInfo || m.form == kTextMessageWithInfo) writeHtml(ctx, m.info, Escaping::On);
  sinkPutChar(ctx, '\n');
}

void writeFileLine(RequestContext &ctx, const char *before, std::uint16_t file, const char *after) {
  sinkPutString(ctx, before);
  writeHtml(ctx, sourceFileName(ctx, file), Escaping::On);
  sinkPutString(ctx, after);
}

void printMessages(RequestContext &ctx) {
  ErrorState &state = stateOf(ctx);
  sinkPutString(ctx, "<pre>");
  for (const Message *m = state.messageHead; m; m = m->next) {
    if (m->form > kTextMessageWithInfo) continue;
    if (m->pos.file != state.lastPrintedFile && m->pos.file != 0) {
      writeFileLine(ctx, "In File ", m->pos.file, ": \n");
      state.lastPrintedFile = m->pos.file;
    }
    printMessage(ctx, *m);
  }
  sinkPutString(ctx, "</pre>\n");
  state.messageHead = state.messageTail = nullptr;
}
