#include "kvxlsp/lsp_framing.h"

#include <charconv>
#include <optional>
#include <istream>
#include <ostream>
#include <string_view>

namespace {

constexpr std::size_t kMaxHeaderLine = 4096;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// One header line without its line end; false at the end of the stream. An
// overlong line is cut (and so never names a valid length).
bool readHeaderLine(std::istream &in, std::string &line) {
  line.clear();
  for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (line.size() < kMaxHeaderLine) line += static_cast<char>(c);
  }
  return false;
}

} // namespace

Frame readFrame(std::istream &in) {
  std::string line;
  std::optional<std::size_t> length;
  std::string problem;
  bool sawLine = false;
  for (;;) {
    if (!readHeaderLine(in, line)) return {FrameStatus::End, {}, {}};
    if (line.empty()) {
      if (!sawLine) continue; // blank lines between messages
      break;
    }
    sawLine = true;
    std::string_view text = line;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      problem = "header line without a colon: " + line;
      continue;
    }
    if (!equalsIgnoringCase(trimmed(text.substr(0, colon)), "Content-Length")) continue;
    std::string_view value = trimmed(text.substr(colon + 1));
    std::size_t parsed = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (error != std::errc() || end != value.data() + value.size() || value.empty()) {
      problem = "Content-Length is not a number: " + std::string(value);
      length.reset();
      continue;
    }
    length = parsed;
  }
  if (!length) return {FrameStatus::BadHeader, {}, problem.empty() ? "no Content-Length" : problem};
  if (*length > kMaxMessageBytes) {
    in.ignore(static_cast<std::streamsize>(*length));
    if (!in) return {FrameStatus::End, {}, {}};
    return {FrameStatus::BadHeader, {}, "Content-Length " + std::to_string(*length) + " is too large"};
  }
  Frame frame{FrameStatus::Message, std::string(*length, '\0'), {}};
  in.read(frame.body.data(), static_cast<std::streamsize>(*length));
  if (static_cast<std::size_t>(in.gcount()) != *length) return {FrameStatus::End, {}, {}};
  return frame;
}

void writeFrame(std::ostream &out, const std::string &body) {
  out << "Content-Length: " << body.size() << "\r\n\r\n" << body;
  out.flush();
}
