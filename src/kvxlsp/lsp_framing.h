// The base protocol of the language server: messages on a byte stream, each
// a header ("Content-Length: N", optionally "Content-Type: ...", each line
// ended by CR LF) and an empty line, then N bytes of JSON.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

// A body larger than this is read past and refused.
constexpr std::size_t kMaxMessageBytes = 256u << 20;

enum class FrameStatus {
  Message, // `body` holds the content
  BadHeader, // the header had no usable Content-Length (or one too large); its body, if known, was skipped
  End,     // the stream ended (in the middle of a message too)
};

struct Frame {
  FrameStatus status;
  std::string body;
  std::string problem; // BadHeader: what was wrong, for the log
};

// Reads the next message. A header without a valid Content-Length cannot be
// told from its body: the reader skips to the next empty line and the bytes
// after it are taken as the next header.
Frame readFrame(std::istream &in);

// Writes one message with its header and flushes.
void writeFrame(std::ostream &out, const std::string &body);
