#include "builtins/utf8.h"

#include <simdjson.h>

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

} // namespace

// The ranges of the standard's table of well-formed byte sequences: the
// second byte's range depends on the first (E0, ED, F0 and F4 narrow it).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
  if (at >= text.size()) return 0;
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) length = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!continuation(byte(i))) return 0;
  return length;
}

std::size_t invalidUtf8Offset(std::string_view text) {
  // The vector check tells whether the text is well formed many times faster
  // than the walk below, which only finds where it is not.
  if (text.empty() || simdjson::validate_utf8(text.data(), text.size())) return kValidUtf8;
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) return at;
    at += length;
  }
  return kValidUtf8;
}
