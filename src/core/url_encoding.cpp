// URL encoding in path mode and query mode.
#include <array>
#include <string_view>

#include "core/escape.h"
#include "core/sink_buffer.h"

namespace {

enum UrlClass : unsigned char { Keep, Escape, Plus };

constexpr std::array<UrlClass, 256> urlTable(UrlMode mode) {
  std::array<UrlClass, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (mode == UrlMode::Path) {
      bool special = std::string_view(" \"#%<>?[\\]^`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
      table[c] = (c < 0x20 || c > 0x7E || special) ? Escape : Keep;
    } else {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("*-.@_").find(static_cast<char>(c)) != std::string_view::npos;
      table[c] = c == ' ' ? Plus : (plain ? Keep : Escape);
    }
  }
  return table;
}

constexpr auto kPathTable = urlTable(UrlMode::Path);
constexpr auto kQueryTable = urlTable(UrlMode::Query);

} // namespace

void writeUrl(RequestContext &ctx, const char *text, UrlMode mode) {
  if (!text) return;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto &table = mode == UrlMode::Path ? kPathTable : kQueryTable;
  SinkBuffer out(ctx);
  for (const char *p = text; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    switch (table[c]) {
    case Keep: out.put(*p); break;
    case Plus: out.put('+'); break;
    case Escape:
      out.put('%');
      out.put(kHex[c >> 4]);
      out.put(kHex[c & 15]);
      break;
    }
  }
  out.flush();
}
