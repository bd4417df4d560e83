// The base protocol's framing: headers, bodies, and what is wrong with them.
#include <gtest/gtest.h>

#include <sstream>

#include "kvxlsp/lsp_framing.h"

namespace {

std::vector<Frame> readAll(const std::string &bytes) {
  std::istringstream in(bytes);
  FrameReader reader(in);
  std::vector<Frame> frames;
  for (Frame f = reader.next(); f.status != FrameStatus::End; f = reader.next()) frames.push_back(f);
  return frames;
}

TEST(LspFraming, MessagesFollowTheirHeaders) {
  std::vector<Frame> frames = readAll("Content-Length: 2\r\n\r\n{}"
                                      "content-length:3\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n[1]"
                                      "Content-Length: 0\r\n\r\n");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].body, "{}");
  EXPECT_EQ(frames[1].body, "[1]");
  EXPECT_EQ(frames[2].status, FrameStatus::Message);
  EXPECT_EQ(frames[2].body, "");
}

TEST(LspFraming, ABadHeaderIsSkippedAndTheNextMessageRead) {
  struct Case {
    const char *header;
    const char *problem;
  } cases[] = {
      {"Content-Type: x\r\n\r\n", "no Content-Length"},
      {"Content-Length: twelve\r\n\r\n", "Content-Length is not a number: twelve"},
      {"Content-Length: -4\r\n\r\n", "Content-Length is not a number: -4"},
      {"Content-Length: 99999999999999999999999\r\n\r\n", "Content-Length is not a number: 99999999999999999999999"},
      {"garbage\r\n\r\n", "header line without a colon: garbage"},
  };
  for (const Case &c : cases) {
    std::vector<Frame> frames = readAll(std::string(c.header) + "Content-Length: 2\r\n\r\nok");
    ASSERT_EQ(frames.size(), 2u) << c.header;
    EXPECT_EQ(frames[0].status, FrameStatus::BadHeader) << c.header;
    EXPECT_EQ(frames[0].problem, c.problem);
    EXPECT_EQ(frames[1].body, "ok") << c.header;
  }
}

// A wrong length costs the reader at most its message: the next one is
// read whole.
TEST(LspFraming, AWrongLengthCostsAtMostItsMessage) {
  const std::string next = "Content-Length: 2\r\n\r\nok";
  const std::string inString = "{\"t\":\"Content-Length: 5\\r\\n\\r\\n\"}";
  struct Case {
    std::string bytes;
    std::vector<std::pair<FrameStatus, std::string>> frames; // before the next message
    std::string problem; // of the next message
  } cases[] = {
      {"Content-Length: forty\r\n\r\n{\"a\":1}", {{FrameStatus::BadHeader, ""}}, "skipped the rest of a message before a header"},
      {"Content-Length: 4\r\n\r\n{\"a\":1}", {{FrameStatus::Message, "{\"a\""}}, "skipped the rest of a message before a header"},
      {"Content-Length: 3\r\n\r\n{\r\n\"a\": 1\r\n}", {{FrameStatus::Message, "{\r\n"}}, "skipped the rest of a message before a header"},
      {"Content-Length: 50\r\n\r\n{\"a\":1}", {{FrameStatus::Message, "{\"a\":1}"}}, ""},
      {"Content-Length: 50\r\n\r\n{\r\n\"a\": 1\r\n}\r\n", {{FrameStatus::Message, "{\r\n\"a\": 1\r\n}\r\n"}}, ""},
      {"Content-Length: x\r\n\r\n" + std::string(10000, 'a'), {{FrameStatus::BadHeader, ""}}, "skipped the rest of a message before a header"},
      // Inside a string the words are no header: its line ends are escaped.
      {"Content-Length: " + std::to_string(inString.size()) + "\r\n\r\n" + inString, {{FrameStatus::Message, inString}}, ""},
  };
  for (const Case &c : cases) {
    std::vector<Frame> frames = readAll(c.bytes + next);
    ASSERT_EQ(frames.size(), c.frames.size() + 1) << c.bytes;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(frames[i].status, c.frames[i].first) << c.bytes;
      EXPECT_EQ(frames[i].body, c.frames[i].second) << c.bytes;
    }
    EXPECT_EQ(frames.back().status, FrameStatus::Message) << c.bytes;
    EXPECT_EQ(frames.back().body, "ok") << c.bytes;
    EXPECT_EQ(frames.back().problem, c.problem) << c.bytes;
  }
  std::vector<Frame> frames = readAll("Content-Length: 50\r\n\r\n{}" + next);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].problem, "Content-Length 50 runs past the message: a header follows after 2 bytes");
}

TEST(LspFraming, AnOversizedBodyIsReadPastAndRefused) {
  std::string big = "Content-Length: " + std::to_string(kMaxMessageBytes + 1) + "\r\n\r\n";
  big += std::string(kMaxMessageBytes + 1, 'x');
  std::vector<Frame> frames = readAll(big + "Content-Length: 2\r\n\r\n{}");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].status, FrameStatus::BadHeader);
  EXPECT_EQ(frames[1].body, "{}");
}

TEST(LspFraming, ATruncatedMessageEndsTheStream) {
  for (const char *bytes : {"Content-Length: 10\r\n\r\nshort", "Content-Length: 10\r\n", "Content-Len"}) {
    std::istringstream in(bytes);
    EXPECT_EQ(FrameReader(in).next().status, FrameStatus::End) << bytes;
  }
}

TEST(LspFraming, WrittenMessagesReadBack) {
  std::ostringstream out;
  writeFrame(out, "{\"a\":\"\xc3\xa9\"}");
  EXPECT_EQ(out.str(), "Content-Length: 10\r\n\r\n{\"a\":\"\xc3\xa9\"}"); // bytes, not characters
  std::vector<Frame> frames = readAll(out.str());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "{\"a\":\"\xc3\xa9\"}");
}

} // namespace
