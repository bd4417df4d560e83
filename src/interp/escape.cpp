/*
 * Writes text to the page's sink, either HTML-escaped or URL-encoded. Both writers turn one byte
 * at a time into its output form and collect the result in a SinkBuffer, which they must flush
 * before returning or the tail is lost. HTML text with escaping off skips the buffer and goes to
 * the sink in one piece.
 */
#include "interp/escape.h"

#include <array>
#include <cstring>
#include <string_view>

#include "server/environment.h"

namespace {

// Output is gathered here and handed to the sink in pieces. Writing to the
// sink may end the request, so the last piece is flushed explicitly, never
// from a destructor.
class SinkBuffer {
public:
  explicit SinkBuffer(RequestContext &ctx) : ctx_(ctx) {}
  void put(char c) {
    // Flushing before the store keeps the index within 0 to 511; a full buffer waits for the next
    // byte or the final flush.
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
  }
  void put(std::string_view text) {
    for (char c : text) put(c);
  }
  void flush() {
    if (used_) sinkWrite(ctx_, std::string_view(buffer_, used_));
    used_ = 0;
  }

private:
  RequestContext &ctx_;
  char buffer_[512];
  std::size_t used_ = 0;
};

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

enum UrlClass : unsigned char { Keep, Escape, Plus };

// Classifies each byte value at compile time, so that encoding costs one lookup per byte.
constexpr std::array<UrlClass, 256> urlTable(UrlMode mode) {
  std::array<UrlClass, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (mode == UrlMode::Path) {
      // '/', '&' and '=' stay as they are, but '%' is escaped, so text already encoded is encoded
      // again: "%20" becomes "%2520".
      bool special = std::string_view(" \"#%<>?[\\]^`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
      table[c] = (c < 0x20 || c > 0x7E || special) ? Escape : Keep;
    } else {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("*-.@_").find(static_cast<char>(c)) != std::string_view::npos;
      // A literal '+' is not plain and becomes "%2b", which keeps it distinct from a blank.
      table[c] = c == ' ' ? Plus : (plain ? Keep : Escape);
    }
  }
  return table;
}

constexpr auto kPathTable = urlTable(UrlMode::Path);
constexpr auto kQueryTable = urlTable(UrlMode::Query);

} // namespace

void writeHtml(RequestContext &ctx, const char *text, Escaping escaping, std::size_t length) {
  if (!text) return;
  if (length == kUpToNul) length = std::strlen(text);
  if (escaping == Escaping::Off) {
    sinkWrite(ctx, std::string_view(text, length));
    return;
  }
  // The germanchar character mapping joins here with the output formats.
  SinkBuffer out(ctx);
  for (std::size_t i = 0; i < length; ++i) {
    if (const char *entity = htmlEntity(static_cast<unsigned char>(text[i])))
      out.put(entity);
    else
      out.put(text[i]);
  }
  out.flush();
}

void writeUrl(RequestContext &ctx, const char *text, UrlMode mode) {
  if (!text) return;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto &table = mode == UrlMode::Path ? kPathTable : kQueryTable;
  SinkBuffer out(ctx);
  for (const char *p = text; *p; ++p) {
    // Where char is signed, a byte above 0x7F would otherwise be a negative index into the table.
    auto c = static_cast<unsigned char>(*p);
    switch (table[c]) {
    case Keep: out.put(*p); break;
    case Plus: out.put('+'); break;
    case Escape:
      out.put('%');
      // High half first: 0xE4 gives 14 and 4, written "%e4".
      out.put(kHex[c >> 4]);
      out.put(kHex[c & 15]);
      break;
    }
  }
  out.flush();
}
