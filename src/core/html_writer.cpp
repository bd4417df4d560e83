// The HTML writer: text escaped for HTML, with or without the German
// character table.
#include <cstring>
#include <string_view>

#include "core/configuration.h"
#include "core/context.h"
#include "core/environment.h"
#include "core/escape.h"
#include "core/sink_buffer.h"

namespace {

const char *htmlEntity(unsigned char c) {
  switch (c) {
  case '"': return "&quot;";
  case '&': return "&amp;";
  case '<': return "&lt;";
  case '>': return "&gt;";
  case '^': return "&icirc;";
  default: return nullptr;
  }
}

// With germanchar on, every byte has its own output: as it is, dropped, or an
// entity (the German letters of both the Latin-1 and the DOS code page).
struct GermanTable {
  enum Kind : unsigned char { Same, Drop, Entity };
  Kind kind[256];
  char entity[256][10]; // the longest is "&brkbar;"
};

constexpr void setEntity(GermanTable &t, int c, std::string_view text) {
  t.kind[c] = GermanTable::Entity;
  for (std::size_t i = 0; i < text.size(); ++i) t.entity[c][i] = text[i];
  t.entity[c][text.size()] = '\0';
}

constexpr GermanTable makeGermanTable() {
  GermanTable t{};
  for (int c = 0; c < 256; ++c) {
    if (c == 0x09 || c == 0x0A || (c >= 0x20 && c <= 0x7E) || c == 0xA0) {
      t.kind[c] = GermanTable::Same;
    } else if (c < 0xA0) {
      t.kind[c] = GermanTable::Drop;
    } else {
      char digits[8] = "&#000;";
      digits[2] = static_cast<char>('0' + c / 100);
      digits[3] = static_cast<char>('0' + c / 10 % 10);
      digits[4] = static_cast<char>('0' + c % 10);
      setEntity(t, c, digits);
    }
  }
  constexpr struct {
    int byte;
    const char *entity;
  } kNamed[] = {
      {0x84, "&auml;"},  {0x94, "&ouml;"}, {0x81, "&uuml;"},  {0x8E, "&Auml;"},   {0x99, "&Ouml;"},
      {0x9A, "&Uuml;"},  {0xE1, "&szlig;"}, {0xA1, "&iexcl;"}, {0xA2, "&cent;"},   {0xA3, "&pound;"},
      {0xA4, "&curren;"}, {0xA5, "&yen;"}, {0xA6, "&brkbar;"}, {0xA7, "&sect;"},  {0xA8, "&uml;"},
      {0xA9, "&copy;"},  {0xAA, "&ordf;"}, {0xC4, "&Auml;"},  {0xD6, "&Ouml;"},   {0xDC, "&Uuml;"},
      {0xDF, "&szlig;"}, {0xE4, "&auml;"}, {0xF6, "&ouml;"},  {0xFC, "&uuml;"},
  };
  for (const auto &named : kNamed) setEntity(t, named.byte, named.entity);
  return t;
}

constexpr GermanTable kGermanTable = makeGermanTable();

bool germanChars(const RequestContext &ctx) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  return config && config->on(Option::Germanchar);
}

void writeGerman(RequestContext &ctx, const char *text, std::size_t length, Escaping escaping) {
  SinkBuffer out(ctx);
  for (std::size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    const char *entity = escaping == Escaping::On ? htmlEntity(c) : nullptr;
    if (entity) out.put(entity);
    else if (kGermanTable.kind[c] == GermanTable::Same) out.put(text[i]);
    else if (kGermanTable.kind[c] == GermanTable::Entity) out.put(kGermanTable.entity[c]);
  }
  out.flush();
}

} // namespace

std::string htmlEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (const char *entity = htmlEntity(static_cast<unsigned char>(c))) escaped += entity;
    else escaped += c;
  }
  return escaped;
}

void writeHtml(RequestContext &ctx, const char *text, Escaping escaping, std::size_t length) {
  if (!text) return;
  if (length == kUpToNul) length = std::strlen(text);
  if (germanChars(ctx)) {
    writeGerman(ctx, text, length, escaping);
    return;
  }
  if (escaping == Escaping::Off) {
    sinkWrite(ctx, std::string_view(text, length));
    return;
  }
  SinkBuffer out(ctx);
  for (std::size_t i = 0; i < length; ++i) {
    if (const char *entity = htmlEntity(static_cast<unsigned char>(text[i])))
      out.put(entity);
    else
      out.put(text[i]);
  }
  out.flush();
}
