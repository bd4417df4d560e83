// Where the language server's positions meet the compiler's: the compiler
// counts lines from 1 and bytes within a line from 1; the protocol counts
// both from 0 and a line's characters in UTF-16 code units. And file paths
// as file: URIs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A protocol position: line and UTF-16 character, both from 0.
struct TextPosition {
  int line = 0;
  int character = 0;
  bool operator==(const TextPosition &) const = default;
};

// The lines of a text, by the offsets at which they start. A line ends at
// LF; a CR before it belongs to the line but is never inside a position.
class LineTable {
public:
  explicit LineTable(std::string_view text);
  std::size_t lineCount() const { return starts_.size(); }
  // The bytes of line `line` (from 0) without its line end; "" past the end.
  std::string_view line(std::size_t line) const;
  // The protocol position of a compiler position (line and byte column from
  // 1); a column past the end of its line stands at the end.
  TextPosition fromByteColumn(int line, int byteColumn) const;
  // The byte offset in the text of a protocol position, clamped to its line.
  std::size_t offsetOf(TextPosition position) const;

private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

// A byte of a name: letters, digits, _ and $, and every byte of a UTF-8
// sequence.
inline bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// UTF-16 code units in the first `bytes` bytes of a line. A byte that does
// not begin a valid UTF-8 sequence counts as one unit (it is shown as one
// replacement character).
int utf16Length(std::string_view line, std::size_t bytes);
// The byte offset within a line of a UTF-16 character offset; a character
// inside a surrogate pair or past the end stands at the next boundary or
// the end.
std::size_t byteOffsetOfUtf16(std::string_view line, int character);

// file:///a%20b/c.kvx <-> /a b/c.kvx; none for a URI of another scheme.
std::optional<std::string> pathFromUri(std::string_view uri);
std::string uriFromPath(std::string_view path);
