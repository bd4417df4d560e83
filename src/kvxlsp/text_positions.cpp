#include "kvxlsp/text_positions.h"

#include <algorithm>

namespace {

// The length of the UTF-8 sequence at `at` when it is valid, else 1 (with
// `valid` false).
std::size_t sequenceLength(std::string_view text, std::size_t at, bool &valid) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  valid = length != 0 && lead != 0xc0 && lead != 0xc1 && lead <= 0xf4 && at + length <= text.size();
  for (std::size_t i = 1; valid && i < length; ++i) valid = (byte(at + i) & 0xc0) == 0x80;
  return valid ? length : 1;
}

// UTF-16 units of the character whose UTF-8 sequence is `length` bytes long.
int unitsOf(std::size_t length, bool valid) { return valid && length == 4 ? 2 : 1; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

int utf16Length(std::string_view line, std::size_t bytes) {
  bytes = std::min(bytes, line.size());
  int units = 0;
  for (std::size_t at = 0; at < bytes;) {
    bool valid;
    std::size_t length = sequenceLength(line, at, valid);
    units += unitsOf(length, valid);
    at += length;
  }
  return units;
}

std::size_t byteOffsetOfUtf16(std::string_view line, int character) {
  std::size_t at = 0;
  for (int units = 0; at < line.size() && units < character;) {
    bool valid;
    std::size_t length = sequenceLength(line, at, valid);
    units += unitsOf(length, valid);
    at += length;
  }
  return at;
}

LineTable::LineTable(std::string_view text) : text_(text) {
  starts_.push_back(0);
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    starts_.push_back(at + 1);
}

std::string_view LineTable::line(std::size_t line) const {
  if (line >= starts_.size()) return {};
  std::size_t end = line + 1 < starts_.size() ? starts_[line + 1] - 1 : text_.size();
  std::string_view bytes = text_.substr(starts_[line], end - starts_[line]);
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  return bytes;
}

TextPosition LineTable::fromByteColumn(int line, int byteColumn) const {
  int row = std::max(line, 1) - 1;
  std::size_t bytes = static_cast<std::size_t>(std::max(byteColumn, 1) - 1);
  return {row, utf16Length(this->line(static_cast<std::size_t>(row)), bytes)};
}

std::size_t LineTable::offsetOf(TextPosition position) const {
  if (position.line < 0) return 0;
  auto row = static_cast<std::size_t>(position.line);
  if (row >= starts_.size()) return text_.size();
  return starts_[row] + byteOffsetOfUtf16(line(row), std::max(position.character, 0));
}

std::optional<std::string> pathFromUri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return std::nullopt;
  uri.remove_prefix(kScheme.size());
  // file://localhost/path names the same file as file:///path.
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (!uri.starts_with("/")) return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    int high = i + 2 < uri.size() && uri[i] == '%' ? hexValue(uri[i + 1]) : -1;
    int low = high >= 0 ? hexValue(uri[i + 2]) : -1;
    if (low >= 0) {
      path += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      path += uri[i];
    }
  }
  return path;
}

std::string uriFromPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}
