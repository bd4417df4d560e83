#include "kvxlsp/lsp_framing.h"

#include <algorithm>
#include <charconv>
#include <istream>
#include <optional>
#include <ostream>
#include <string_view>

namespace {

constexpr std::size_t kMaxHeaderLine = 4096;
constexpr std::string_view kLengthField = "content-length:";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (isBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Where the last "Content-Length:" (any case) in `line` starts; npos if none.
std::size_t lastLengthField(std::string_view line) {
  for (std::size_t at = line.size(); at >= kLengthField.size(); --at)
    if (equalsIgnoringCase(line.substr(at - kLengthField.size(), kLengthField.size()), kLengthField))
      return at - kLengthField.size();
  return std::string_view::npos;
}

// Where a line "Content-Length: N" that ends at the LF at `end` starts in
// `text`; npos when the bytes before that LF are no such line.
std::size_t lengthLineEndingAt(std::string_view text, std::size_t end) {
  std::size_t i = end;
  if (i > 0 && text[i - 1] == '\r') --i;
  while (i > 0 && isBlank(text[i - 1])) --i;
  std::size_t digits = i;
  while (i > 0 && isDigit(text[i - 1])) --i;
  if (i == digits) return std::string_view::npos;
  while (i > 0 && isBlank(text[i - 1])) --i;
  if (i < kLengthField.size()) return std::string_view::npos;
  i -= kLengthField.size();
  return equalsIgnoringCase(text.substr(i, kLengthField.size()), kLengthField) ? i : std::string_view::npos;
}

} // namespace

struct FrameReader::Header {
  bool ended = false; // the stream ended
  std::optional<std::size_t> length;
  std::string problem; // without a length: what was wrong
  bool skipped = false; // bytes before the header were no header
};

bool FrameReader::waiting() const { return pendingAt_ < pending_.size() || in_.rdbuf()->in_avail() > 0; }

// The bytes read and not yet taken, at least one unless the stream ended;
// more when they have arrived already: nothing is waited for beyond that.
std::string_view FrameReader::available() {
  if (pendingAt_ == pending_.size()) {
    constexpr std::size_t kChunk = 64 << 10;
    pending_.resize(kChunk);
    pendingAt_ = 0;
    std::streamsize n = in_.readsome(pending_.data(), kChunk);
    if (n <= 0) {
      int c = in_.get();
      n = c == std::char_traits<char>::eof() ? 0 : 1;
      pending_[0] = static_cast<char>(c);
    }
    pending_.resize(static_cast<std::size_t>(n));
  }
  return std::string_view(pending_).substr(pendingAt_);
}

// One header line without its line end; false at the end of the stream. Of
// an overlong line only the end is kept: a header can follow the rest of a
// body there, the start never names a valid length.
bool FrameReader::readHeaderLine(std::string &line) {
  line.clear();
  for (std::string_view bytes; !(bytes = available()).empty();) {
    std::size_t lf = bytes.find('\n');
    line += bytes.substr(0, lf);
    pendingAt_ += lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (line.size() > 2 * kMaxHeaderLine) line.erase(0, line.size() - kMaxHeaderLine);
    if (lf != std::string_view::npos) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
  }
  return false;
}

FrameReader::Header FrameReader::readHeader() {
  Header header;
  std::string line;
  bool sawLine = false;
  for (;;) {
    if (!readHeaderLine(line)) {
      header.ended = true;
      return header;
    }
    if (line.empty()) {
      if (!sawLine) continue; // blank lines between messages
      return header;
    }
    sawLine = true;
    std::string_view text = line;
    if (std::size_t field = lastLengthField(text);
        field != std::string_view::npos && !trimmed(text.substr(0, field)).empty()) {
      // What came before, this header's lines too, was the rest of a body.
      header = Header{false, {}, {}, true};
      text.remove_prefix(field);
    }
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      header.problem = "header line without a colon: " + std::string(text);
      continue;
    }
    if (!equalsIgnoringCase(trimmed(text.substr(0, colon)), "Content-Length")) continue;
    std::string_view value = trimmed(text.substr(colon + 1));
    std::size_t parsed = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (error != std::errc() || end != value.data() + value.size() || value.empty()) {
      header.problem = "Content-Length is not a number: " + std::string(value);
      header.length.reset();
      continue;
    }
    header.length = parsed;
  }
}

// False when a header turns up inside: `body` ends before it, and the
// header and what was read after it are read next.
bool FrameReader::readBody(std::size_t length, std::string &body) {
  body.clear();
  for (std::string_view bytes; body.size() < length && !(bytes = available()).empty();) {
    std::size_t from = body.size();
    std::size_t n = std::min(bytes.size(), length - from);
    body += bytes.substr(0, n);
    pendingAt_ += n;
    std::string_view text = body;
    for (std::size_t lf = text.find('\n', from); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
      std::size_t start = lengthLineEndingAt(text, lf);
      if (start == std::string_view::npos) continue;
      pending_ = body.substr(start) + pending_.substr(pendingAt_);
      pendingAt_ = 0;
      body.resize(start);
      return false;
    }
  }
  return true;
}

Frame FrameReader::next() {
  Header header = readHeader();
  if (header.ended) return {FrameStatus::End, {}, {}};
  if (!header.length) return {FrameStatus::BadHeader, {}, header.problem.empty() ? "no Content-Length" : header.problem};
  std::size_t length = *header.length;
  std::string lengthText = "Content-Length " + std::to_string(length);
  // A body this large is not taken: its bytes are read as header lines,
  // where the next header turns up.
  if (length > kMaxMessageBytes) return {FrameStatus::BadHeader, {}, lengthText + " is too large"};
  Frame frame{FrameStatus::Message, {}, header.skipped ? "skipped the rest of a message before a header" : ""};
  if (!readBody(length, frame.body)) {
    frame.problem =
        lengthText + " runs past the message: a header follows after " + std::to_string(frame.body.size()) + " bytes";
    return frame;
  }
  if (frame.body.size() != length) return {FrameStatus::End, {}, {}};
  return frame;
}

void writeFrame(std::ostream &out, const std::string &body) {
  out << "Content-Length: " << body.size() << "\r\n\r\n" << body;
  out.flush();
}
