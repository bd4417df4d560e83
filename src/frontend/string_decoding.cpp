/*
 * Shortens text in place: both functions read at one index and write at another that never
 * overtakes it, so no second buffer is needed. The caller has to use the returned length, since no
 * NUL is written.
 */
#include "frontend/string_decoding.h"

#include <cstring>
#include <string_view>

namespace {

char escaped(char c) {
  switch (c) {
  case 'n': return '\n';
  case 'r': return '\r';
  case 't': return '\t';
  case 'b': return '\b';
  case 'v': return '\v';
  case 'f':
  case '0': return '\f';
  case 'a': return '&';
  case 'l': return '<';
  default: return c;
  }
}

struct Entity {
  std::string_view name; // after the &
  char byte;
};
constexpr Entity kEntities[] = {
    {"amp", '&'}, {"quot", '"'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"#x5c", '\\'},
};

} // namespace

std::size_t decodeEscapes(char *text, std::size_t length) {
  std::size_t out = 0;
  for (std::size_t in = 0; in < length; ++in) {
    char c = text[in];
    // A backslash as the last byte has nothing to escape and is kept.
    if (c == '\\' && in + 1 < length) c = escaped(text[++in]);
    text[out++] = c;
  }
  return out;
}

std::size_t decodeEntities(char *text, std::size_t length) {
  if (!std::memchr(text, '&', length)) return length;
  std::size_t out = 0;
  for (std::size_t in = 0; in < length;) {
    char c = text[in++];
    if (c == '&') {
      std::string_view rest(text + in, length - in);
      for (const Entity &e : kEntities) {
        if (rest.substr(0, e.name.size()) != e.name) continue;
        c = e.byte;
        in += e.name.size();
        // Decoded bytes are not scanned again: "&amp;lt;" becomes "&lt;", not "<".
        if (in < length && text[in] == ';') ++in;
        break;
      }
    }
    text[out++] = c;
  }
  return out;
}
