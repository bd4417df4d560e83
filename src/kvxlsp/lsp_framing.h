// The base protocol of the language server: messages on a byte stream, each
// a header ("Content-Length: N", optionally "Content-Type: ...", each line
// ended by CR LF) and an empty line, then N bytes of JSON.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

// A body larger than this is read past and refused.
constexpr std::size_t kMaxMessageBytes = 256u << 20;

enum class FrameStatus {
  Message,   // `body` holds the content
  BadHeader, // the header had no usable Content-Length (or one too large); its body, if known, was skipped
  End,       // the stream ended (in the middle of a message too)
};

struct Frame {
  FrameStatus status;
  std::string body;
  // For the log. BadHeader: what was wrong. Message: what was wrong with
  // the bytes before it, when some were skipped or the length was wrong.
  std::string problem;
};

// Reads the messages of one stream. A wrong Content-Length costs the reader
// at most that message: it finds its footing again at the next header.
//  - A header without a valid length cannot be told from its body: the
//    bytes after it are read as header lines.
//  - A length that falls short leaves the rest of the body before the next
//    header; in a header line, what comes before "Content-Length:" is such
//    a rest and is skipped.
//  - A length that runs past the body would swallow the messages after it,
//    and wait for bytes the client never sends while it waits for an
//    answer. A line "Content-Length: N" cannot be part of a JSON text (a
//    raw line end is never inside a string, the words never outside one),
//    so one turning up inside a body is the next header: the body ends
//    before it.
class FrameReader {
public:
  explicit FrameReader(std::istream &in) : in_(in) {}
  Frame next();
  // Bytes have arrived that next() has not read yet.
  bool waiting() const;

private:
  struct Header;
  std::string_view available();
  bool readHeaderLine(std::string &line);
  Header readHeader();
  bool readBody(std::size_t length, std::string &body);

  std::istream &in_;
  std::string pending_; // bytes read from the stream (or given back by a body cut short)
  std::size_t pendingAt_ = 0; // the first not taken
};

// Writes one message with its header and flushes.
void writeFrame(std::ostream &out, const std::string &body);
