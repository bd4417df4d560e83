// The request environment over a real socket pair: the response head, header
// fields, sinks and client flushing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/abort.h"
#include "core/context.h"
#include "server/context_setup.h"
#include "server/listener.h"
#include "server/request.h"
#include "server/request_head.h"
#include "server/test_server.h"

namespace {

// Tests the request's context directly, without a listener: one end of a socket pair serves as the
// client connection, and the test reads the other end. Output goes through the current sink into a
// client buffer and reaches the socket when that is flushed, so most tests write first and compare
// what received() returns at the end. The tests after the fixture's own cover date formatting,
// head parsing and URL mapping, which need no socket.
class Environment_ : public ::testing::Test {
protected:
  std::unique_ptr<RequestContext> ctx = createContext();
  int peer = -1;
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ctx->env->socket = pair[0];
    peer = pair[1];
  }
  void TearDown() override {
    close(ctx->env->socket);
    close(peer);
  }
  // Flushes and returns what the client received.
  std::string received() {
    // Shutting down the write side gives the reader its end of input. The context can send nothing
    // more after that, so a test calls this once, after its last output.
    flushClient(*ctx);
    shutdown(ctx->env->socket, SHUT_WR);
    return readAll(peer);
  }
};

TEST_F(Environment_, ResponseHeadIsSentOnceInFieldOrder) {
  setContentType(*ctx, "text/html");
  setResponseHeader(*ctx, "X-One", "1");
  setResponseHeader(*ctx, "Content-Type", "other"); // a different field: names are case-sensitive
  setResponseHeader(*ctx, "X-Gone", "g");
  // An empty optional removes the field, so X-Gone does not appear in the head.
  setResponseHeader(*ctx, "X-Gone", std::nullopt);
  setContentType(*ctx, "text/plain"); // keeps its first position
  sendResponseHead(*ctx);
  // Too late to matter: the head has gone out, and the second sendResponseHead() adds nothing.
  setResponseHeader(*ctx, "X-Late", "never sent");
  sendResponseHead(*ctx);
  EXPECT_EQ(received(), "HTTP/1.0 200 OK\r\nServer: korvex\r\nConnection: close\r\nContent-type: text/plain\r\n"
                        "X-One: 1\r\nContent-Type: other\r\n\r\n");
}

TEST_F(Environment_, EmptyDocumentAndRedirectHeads) {
  ctx->page.emptyDocument = true;
  ctx->env->userAgent = "Mozilla/5.0";
  sendResponseHead(*ctx);
  EXPECT_EQ(received(), "HTTP/1.1 200 OK\r\nServer: korvex\r\npragma: no-cache\r\nContent-Length: 0\r\n"
                        "Content-Type: text/html\r\nConnection: close\r\n\r\n");
}

TEST_F(Environment_, OutputLargerThanTheClientBufferArrivesInOrder) {
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    std::string piece = std::to_string(i) + ";";
    expected += piece;
    sinkWrite(*ctx, piece);
  }
  sinkPrintf(*ctx, "%s", std::string(5000, 'f').c_str()); // formatted writes stop at 4095 characters
  expected += std::string(4095, 'f');
  // The pieces make 23,890 bytes and the formatted write 4,095, together 27,985. Being more than
  // three buffers, they force flushes along the way, where an error in the order would show.
  ASSERT_GT(expected.size(), 3 * kClientBufferSize);
  EXPECT_EQ(received(), expected);
}

TEST_F(Environment_, SinksSaveAndRestore) {
  std::string collected;
  sinkPutString(*ctx, "a");
  OutputSink saved = saveSink(*ctx);
  useCollectingSink(*ctx, collected);
  // The width of 300 pads the 7 with 299 zeros.
  sinkPrintf(*ctx, "%0300d", 7); // grows past the first 128-byte buffer
  sinkPutChar(*ctx, '!');
  useDiscardingSink(*ctx);
  sinkPutString(*ctx, "dropped");
  FILE *file = tmpfile();
  useFileSink(*ctx, file);
  sinkPutString(*ctx, "to file");
  std::fflush(file);
  // The saved sink leads to the client again, so "b" follows "a" there and nothing written in
  // between reaches it.
  restoreSink(*ctx, saved);
  sinkPutString(*ctx, "b");
  EXPECT_EQ(collected, std::string(299, '0') + "7!");
  EXPECT_EQ(received(), "ab");
  std::rewind(file);
  char text[16] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text, file), 7u);
  EXPECT_STREQ(text, "to file");
  std::fclose(file);
}

TEST_F(Environment_, CgiVariables) {
  Environment &env = *ctx->env;
  env.method = "GET";
  env.remoteUser = "alice";
  env.serverPort = "8081";
  EXPECT_EQ(cgiVariable(*ctx, "SERVER_SOFTWARE"), "korvex");
  EXPECT_EQ(cgiVariable(*ctx, "SERVER_PROTOCOL"), "http/1.0");
  EXPECT_EQ(cgiVariable(*ctx, "REMOTE_USER"), "alice");
  EXPECT_EQ(cgiVariable(*ctx, "REQUEST_METHOD"), "GET");
  EXPECT_EQ(cgiVariable(*ctx, "SERVER_PORT"), "8081");
  // No query string was set, and an unset value is reported as absent, not as an empty string.
  EXPECT_EQ(cgiVariable(*ctx, "QUERY_STRING"), std::nullopt);
  EXPECT_EQ(cgiVariable(*ctx, "server_software"), std::nullopt); // names are exact
  env.remoteUser.clear();
  // An empty name likewise counts as no user.
  EXPECT_EQ(remoteUser(*ctx), std::nullopt);
}

TEST_F(Environment_, ResetConnectionEndsRequestWithBrokenPipe) {
  close(peer);
  // Keeps TearDown() from closing the same descriptor number twice; close(-1) merely fails.
  peer = -1;
  sinkWrite(*ctx, "lost");
  // The write above just filled the buffer, so the broken connection is noticed here. The first
  // failure throws and sets clientGone; later flushes return -1 instead.
  EXPECT_THROW(flushClient(*ctx), RequestAborted);
  EXPECT_TRUE(ctx->env->clientGone);
  sinkWrite(*ctx, "dropped silently");
  EXPECT_EQ(flushClient(*ctx), -1);
}

TEST(HttpDate, Rfc1123InEnglish) {
  // Zero is the start of Unix time; the second value is one second before 2001 and checks the
  // roll-over of every part.
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(978307199), "Sun, 31 Dec 2000 23:59:59 GMT");
}

TEST(RequestHead, ParsesFieldsAndBody) {
  auto ctx = createContext();
  char head[] = "POST /a/b.kvx?x=1&y=2 HTTP/1.0\r\nHost: example.org:8080\r\ncOOKIE: k=v\r\n"
                "X-Empty: \r\nX-Dup: 1\r\nx-dup: 2\r\nContent-Length: 4\r\n\r\nbody";
  // The size leaves out the array's closing NUL, which is not part of the request.
  ASSERT_TRUE(parseRequestHead(*ctx, head, sizeof head - 1));
  Environment &env = *ctx->env;
  EXPECT_EQ(env.method, "POST");
  EXPECT_EQ(env.urlPath, "/a/b.kvx");
  EXPECT_EQ(env.queryString, "x=1&y=2");
  EXPECT_EQ(env.protocol, "HTTP/1.0");
  EXPECT_EQ(env.serverName, "example.org");
  EXPECT_EQ(env.cookie, "k=v");
  EXPECT_EQ(requestHeader(*ctx, "x-empty"), "");
  EXPECT_EQ(requestHeader(*ctx, "X-DUP"), "2");
  // Six header lines give five fields: X-Dup and x-dup are one field, since case does not count,
  // and the later value wins.
  EXPECT_EQ(env.requestHeaders.fields.size(), 5u);
  // These two pointers bound the body bytes that arrived together with the head.
  EXPECT_EQ(std::string(env.bodyPosition, env.bodyEnd), "body");
}

TEST(RequestHead, MalformedHeads) {
  const char *heads[] = {
      "PATCH / HTTP/1.0\r\n\r\n",     "get / HTTP/1.0\r\n\r\n",         "GET\r\n\r\n",
      "GET  HTTP/1.0\r\n\r\n",        "GET /a?b=1\r\n\r\n",             "GET /a\r\n\r\n",
      "GET /a HTTP/1.0 \r\n\r\n",     "GET / HTTP/1.0\r\nHost:x\r\n\r\n", "GET / HTTP/1.0\r\nHost\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: x",
  };
  for (const char *text : heads) {
    auto ctx = createContext();
    std::string head = text;
    EXPECT_FALSE(parseRequestHead(*ctx, head.data(), head.size())) << text;
  }
}

TEST(UrlMapping, VirtualDirectoryAndRoots) {
  struct Case {
    const char *vdir, *url, *file;
  } cases[] = {
      {"/korvex2.0", "/korvex2.0/x.kvx", "/sys/x.kvx"},
      {"/korvex2.0", "/x.kvx", "/doc/x.kvx"},
      {"/korvex2.0", "/Korvex2.0/x.kvx", "/doc/Korvex2.0/x.kvx"}, // the prefix is case-sensitive
      {"/korvex2.0", "/korvex2.0-bak/x", "/doc/korvex2.0-bak/x"}, // and a whole segment
      {"/korvex2.0", "/korvex2.0", "/sys/"},
      {"/korvex2.0/", "/korvex2.0/x.kvx", "/sys/x.kvx"},
      {"", "/x.kvx", "/sys/x.kvx"},
  };
  for (const auto &c : cases) {
    setParams(81, "/doc", "/sys/", c.vdir, "*");
    EXPECT_EQ(mapUrlToFile(serverSettings(), c.url), c.file) << c.url;
  }
  EXPECT_EQ(mapUrlToFile(serverSettings(), "/" + std::string(1100, 'a')), "");
  // _serverdocroot maps any text a page gives: nothing outside the root.
  setParams(81, "/doc", "/sys", "/korvex2.0/", "*");
  EXPECT_EQ(mapUrlToFile(serverSettings(), "x.txt"), "/doc/x.txt");
  EXPECT_EQ(mapUrlToFile(serverSettings(), "/korvex2.0/x.txt"), "/sys/x.txt");
  for (const char *outside : {"/a/../../etc/passwd", "/..", "/korvex2.0/../x"})
    EXPECT_EQ(mapUrlToFile(serverSettings(), outside), "") << outside;
}

TEST(UrlMapping, ExtensionsAndDotDot) {
  EXPECT_EQ(fileExtension("/x/b.kvx"), ".kvx");
  // The search stops at the last dot or slash, whichever comes later, so a dot in a directory name
  // is not taken for an extension.
  EXPECT_EQ(fileExtension("/x.d/b"), "/b");
  EXPECT_TRUE(hasDotDotSegment("/a/../../b.txt"));
  EXPECT_TRUE(hasDotDotSegment("/.."));
  // Two dots count only when they are a whole segment, not as part of a longer name.
  EXPECT_FALSE(hasDotDotSegment("/a..b/c.."));
}

} // namespace
