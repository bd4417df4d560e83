// The access log: one line per finished request, whatever ended it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "server/test_server.h"

namespace {

// Runs eleven requests against one server, one connection at a time, and checks the log line each
// of them leaves. The order of the steps matters: the plain request for a page is logged as a
// compile with status 302, and the `?&` request after it gets the page's own output. A step waits
// until the log holds one line more than before, so the last line belongs to it.
std::string request(const std::string &url) { return "GET " + url + " HTTP/1.0\r\n\r\n"; }

TEST(AccessLog, OneLinePerRequestWithStatusAndKind) {
  TestServer server;
  server.writeFile("hello.html", "<p>hello</p>");
  server.writeFile("page.kvx", "page");
  server.writeFile("fatal.kvx", "before <? nothing> after");
  // 20 MB: more than the socket buffers of both ends can take, so the page
  // is still writing when the client's reset arrives, however late the
  // client gets to send it.
  server.writeFile("big.kvx", "<let i = 0><while i < 2000><? \"" + std::string(10000, 'x') + "\"><let i = i + 1></while>");
  server.writeGlobalIni("");
  ASSERT_TRUE(server.start());

  struct Step {
    std::string request;
    std::string expected; // status, method and path of the line
    bool reset = false;   // the client resets the connection at once
  } steps[] = {
      {request("/hello.html"), R"(\[200\] GET /hello\.html)"},
      {request("/page.kvx"), R"(\[302 compile\] GET /page\.kvx)"},
      {request("/page.kvx?&"), R"(\[200\] GET /page\.kvx)"},
      {request("/missing.txt"), R"(\[404\] GET /missing\.txt)"},
      {request("/fatal.kvx"), R"(\[302 compile\] GET /fatal\.kvx)"},
      {request("/fatal.kvx?&"), R"(\[500 error\] GET /fatal\.kvx)"},
      {request("/big.kvx"), R"(\[302 compile\] GET /big\.kvx)"},
      {request("/big.kvx?&"), R"(\[200 aborted\] GET /big\.kvx)", true},
      {"HEAD /hello.html HTTP/1.0\r\n\r\n", R"(\[200\] HEAD /hello\.html)"},
      {"PATCH /hello.html HTTP/1.0\r\n\r\n", R"(\[400\] PATCH -)"},
      {"GET /bare\n\n", R"(\[400\] - -)"},
      {request("/esc\x1b[31m.txt"), R"(\[404\] GET /esc%1B\[31m\.txt)"},
  };
  const std::regex stamp(R"(\[\w{3} \w{3} \d{2} \d{2}:\d{2}:\d{2} \d{4}\] 127\.0\.0\.1:(\d+) )");
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step &step = steps[i];
    int s = connectTo(server.port);
    ASSERT_GE(s, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(s, reinterpret_cast<sockaddr *>(&local), &length);
    send(s, step.request.data(), step.request.size(), MSG_NOSIGNAL);
    if (step.reset) {
      linger reset{1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else {
      shutdown(s, SHUT_WR);
      readAll(s);
    }
    close(s);
    std::vector<std::string> lines = server.waitForAccessLog(i + 1);
    ASSERT_EQ(lines.size(), i + 1) << step.request;
    const std::string &line = lines.back();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, stamp)) << line;
    EXPECT_EQ(match.position(0), 0) << line;
    EXPECT_EQ(match[1], std::to_string(ntohs(local.sin_port))) << line;
    EXPECT_TRUE(std::regex_search(line, std::regex(step.expected + R"( \d+\.\d ms$)"))) << line;
  }
}

} // namespace
