// The base protocol's framing: headers, bodies, and what is wrong with them.
#include <gtest/gtest.h>

#include <sstream>

#include "kvxlsp/lsp_framing.h"

namespace {

std::vector<Frame> readAll(const std::string &bytes) {
  std::istringstream in(bytes);
  std::vector<Frame> frames;
  for (Frame f = readFrame(in); f.status != FrameStatus::End; f = readFrame(in)) frames.push_back(f);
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
    EXPECT_EQ(readFrame(in).status, FrameStatus::End) << bytes;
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
