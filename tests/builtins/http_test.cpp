// The HTTP built-ins end to end: pages served by a real listener over real
// sockets. The response head goes out before a page's main code runs, so the
// pages set header fields from the _Init of a class they use (the
// initialisation part); what the main code prints shows in the body.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "builtin_pages.h"
#include "server/test_server.h"

namespace {

class HttpBuiltins : public ::testing::Test {
protected:
  TestServer server;

  void SetUp() override {
    server.writeGlobalIni("errorlog=" + (server.root / "error.log").string() + "\n");
    ASSERT_TRUE(server.start());
  }
  std::string get(const std::string &url, const std::string &headers = "") {
    return roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n");
  }
  // Serves `page` (compiling it on the first request) and answers the
  // request that runs it.
  std::string serve(const std::string &page, const std::string &headers = "") {
    static int serial = 0;
    std::string name = "p" + std::to_string(++serial) + ".kvx";
    server.writeFile(name, page);
    std::string first = get("/" + name);
    EXPECT_EQ(status(first), "HTTP/1.0 302 Found") << first;
    return get(headerOf(first, "Location"), headers);
  }
  std::string errorLog() const {
    std::ifstream in(server.root / "error.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string status(const std::string &response) { return response.substr(0, response.find("\r\n")); }
  static std::string head(const std::string &response) { return response.substr(0, response.find("\r\n\r\n")); }
};

// A page whose initialisation part runs `init`, followed by `body`.
std::string withInit(const std::string &init, const std::string &body = "") {
  return "<def Head><inherit><def _Init>" + init + "</def></def><Head>" + body;
}

TEST_F(HttpBuiltins, LocationMakesARedirect) {
  std::string response = serve(withInit("<? http_location(\"/elsewhere.kvx\")>", "main code"));
  EXPECT_EQ(status(response), "HTTP/1.0 302 Found") << response;
  EXPECT_EQ(headerOf(response, "Location"), "/elsewhere.kvx");
  EXPECT_EQ(bodyOf(response), "") << "a redirect skips the main code";

  // Taking the Location back takes the redirect back too.
  response = serve(withInit("<? http_location(\"/x\")><? http_location()>", "main code"));
  EXPECT_EQ(status(response), "HTTP/1.0 200 OK") << response;
  EXPECT_EQ(headerOf(response, "Location"), "");
  EXPECT_EQ(bodyOf(response), "main code");
}

TEST_F(HttpBuiltins, HeaderFields) {
  struct Case {
    const char *init;
    const char *field;
    const char *value; // "" for a field that must be absent
  } cases[] = {
      {"<? http_header(\"X-One\", \"1\")>", "X-One", "1"},
      {"<? http_header(\"X-One\", \"1\")><? http_header(\"X-One\")>", "X-One", ""},
      {"<? http_error_header(\"X-Err\", \"e\")>", "X-Err", "e"},
      {"<? http_header(\"X-One\", \"1\")><? http_header(\"x-one\", \"2\")>", "X-One", "1"},
      {"", "Content-type", "text/html"},
      {"<? http_content_type(\"text/plain\")>", "Content-type", "text/plain"},
      {"<? http_content_type()>", "Content-type", ""},
      {"<? http_header(\"Content-type\")>", "Content-type", ""},
      {"<? http_set_cookie(\"a=1; path=/\")>", "Set-cookie", "a=1; path=/"},
      {"<? http_set_cookie(\"a=1\")><? http_set_cookie()>", "Set-cookie", ""},
      {"<? http_last_modified(\"Sun, 06 Nov 1994 08:49:37 GMT\")>", "Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"<? http_expires(\"Thu, 01 Jan 2037 00:00:00 GMT\")>", "Expires", "Thu, 01 Jan 2037 00:00:00 GMT"},
      {"<? http_header(\"pragma\", \"no-cache\")><? http_expires(\"0\")>", "pragma", ""},
      {"<? http_header(\"pragma\", \"no-cache\")>", "pragma", "no-cache"},
  };
  for (const Case &c : cases) {
    std::string response = serve(withInit(c.init, "body"));
    EXPECT_EQ(status(response), "HTTP/1.0 200 OK") << c.init << "\n" << response;
    EXPECT_EQ(headerOf(response, c.field), c.value) << c.init << "\n" << response;
    EXPECT_EQ(bodyOf(response), "body") << c.init;
  }
  // Fields keep the order they were first set in.
  std::string response = serve(withInit("<? http_header(\"B\", \"1\")><? http_header(\"A\", \"2\")>"
                                        "<? http_header(\"B\", \"3\")>"));
  EXPECT_NE(head(response).find("\r\nB: 3\r\nA: 2"), std::string::npos) << response;
}

// The head goes out before the main code runs: a field the main code sets
// never reaches the client, and the call says so: a line in the error log
// naming the built-in, the file and the line, and for a client that may
// debug an HTML comment in the page where the call stands.
TEST_F(HttpBuiltins, TheMainCodeSettingTheHeadIsToldItComesTooLate) {
  struct Case {
    const char *call;
    const char *field; // what the call would have set
  } cases[] = {
      {"http_set_cookie(\"a=1\")", "Set-cookie"},
      {"http_location(\"/elsewhere.kvx\")", "Location"},
      {"http_header(\"X-Late\", \"1\")", "X-Late"},
      {"http_error_header(\"X-Late\", \"1\")", "X-Late"},
      {"http_expires(\"Thu, 01 Jan 2037 00:00:00 GMT\")", "Expires"},
      {"http_last_modified(\"Sun, 06 Nov 1994 08:49:37 GMT\")", "Last-Modified"},
      {"http_content_type(\"text/html\")", "Content-type"},
      {"http_empty_document()", "Content-Length"},
  };
  for (bool debugging : {false, true}) {
    server.writeGlobalIni("errorlog=" + (server.root / "error.log").string() + "\n" +
                          (debugging ? "debugip=127.0.0.1\n" : ""));
    for (const Case &c : cases) {
      std::string builtin = std::string(c.call).substr(0, std::string(c.call).find('('));
      std::size_t logged = errorLog().size();
      std::string response = serve("before\n<? " + std::string(c.call) + ">after");
      EXPECT_EQ(status(response), "HTTP/1.0 200 OK") << c.call << "\n" << response;
      if (std::string(c.field) != "Content-type") {
        EXPECT_EQ(headerOf(response, c.field), "") << response;
      }
      std::string line = errorLog().substr(logged);
      EXPECT_NE(line.find(builtin + " has no effect: the response head was already sent ("), std::string::npos)
          << line;
      EXPECT_NE(line.find(".kvx, line 2)"), std::string::npos) << line;
      std::string note = "before\n<!-- korvex: " + builtin + " has no effect: the response head was already sent "
                         "(line 2) -->after";
      EXPECT_EQ(bodyOf(response), debugging ? note : "before\nafter") << c.call;
    }
  }
  // The comment would be part of a text that is not HTML; the log still
  // has the line. Set from the initialisation part, the head is in time.
  std::size_t logged = errorLog().size();
  std::string response = serve(withInit("<? http_content_type(\"text/plain\")><? http_set_cookie(\"a=1\")>",
                                        "plain<? http_set_cookie(\"b=2\")>"));
  EXPECT_EQ(headerOf(response, "Set-cookie"), "a=1") << response;
  EXPECT_EQ(bodyOf(response), "plain");
  std::string lines = errorLog().substr(logged);
  EXPECT_EQ(lines.find("has no effect"), lines.rfind("has no effect")) << "one late call: " << lines;
  EXPECT_NE(lines.find("http_set_cookie has no effect"), std::string::npos) << lines;
}

// A line break in a field would let the rest of the text (form input, say)
// become fields or a body of its own.
TEST_F(HttpBuiltins, LineBreaksCannotSplitTheHead) {
  server.writeFile("split.kvx", withInit("<? http_header(\"X-Name\", ff.v)>", "body"));
  std::string plain = get(headerOf(get("/split.kvx?v=a"), "Location"));
  EXPECT_EQ(headerOf(plain, "X-Name"), "a") << plain;
  for (const char *input : {"a%0d%0aSet-cookie:%20evil=1", "a%0aX:b", "a%00b"}) {
    std::string first = get(std::string("/split.kvx?v=") + input);
    std::string answer = get(headerOf(first, "Location"));
    EXPECT_EQ(answer.find("evil"), std::string::npos) << answer;
    EXPECT_EQ(headerOf(answer, "X-Name"), "") << answer;
    EXPECT_EQ(headerOf(answer, "X"), "") << answer;
  }
  EXPECT_NE(errorLog().find("HTTP header fields must not contain line breaks"), std::string::npos) << errorLog();
}

TEST_F(HttpBuiltins, RequestHeaders) {
  std::string page = "<? http_request_header(\"x-test\")>|<? isnull(http_request_header(\"X-None\"))>|"
                     "<let t = http_request_header()><forin k, t>[<? fname(t[k])>=<? t[k]>]</forin>";
  std::string response = serve(page, "X-Test: hello there\r\nUser-Agent: probe\r\n");
  EXPECT_EQ(bodyOf(response), "hello there|true|[X-Test=hello there][User-Agent=probe]") << response;
}

TEST_F(HttpBuiltins, EmptyDocument) {
  std::string response = serve(withInit("<? http_empty_document()>"));
  EXPECT_EQ(status(response), "HTTP/1.1 200 OK") << response;
  EXPECT_EQ(headerOf(response, "Content-Length"), "0");
  EXPECT_EQ(headerOf(response, "Content-Type"), "text/html");
  EXPECT_EQ(bodyOf(response), "");
}

TEST_F(HttpBuiltins, FlushKeepsTheOutputWholeAndInOrder) {
  std::string big(9000, 'x');
  std::string response = serve("a<? flush()><? flush()>b" + big + "<? flush()>c");
  EXPECT_EQ(bodyOf(response), "ab" + big + "c");
}

// With secure on (no secure line in korvex.ini) the file built-ins are
// refused but the head can still be set.
TEST_F(HttpBuiltins, SecureModeRefusesStatButNotHeaders) {
  std::string response = serve(withInit("<? http_header(\"X-Secure\", \"works\")>", "<? stat(\"/\")>"));
  EXPECT_EQ(headerOf(response, "X-Secure"), "works") << response;
  EXPECT_NE(errorLog().find("function not allowed in secure mode"), std::string::npos) << errorLog();
}

// flush sends the client buffer there and then: without it the output of a
// run waits in the buffer until the request ends.
TEST(Flush, SendsWhatThePageWroteSoFar) {
  for (bool flush : {false, true}) {
    ParseFixture fixture;
    fixture.parse(std::string("abc") + (flush ? "<? flush()>" : ""));
    ASSERT_EQ(fixture.messages(), "");
    CodeUnit *unit = compileUnit(fixture.context(), fixture.tree, false);
    runPage(fixture.context(), *unit);
    std::string sent = fixture.clientOutput();
    EXPECT_EQ(bodyOf(sent), flush ? "abc" : "") << sent;
  }
}

TEST(HttpBuiltinsInPages, TypeChecksAndResults) {
  const PageCase cases[] = {
      {"<? isnull(http_header(\"X\", \"1\"))>", "true"},
      {"<? http_header(1)>", "|error: 1/4 Parameter 1 must be of type String."},
      {"<? http_header(\"X\", 2)>", "|error: 1/4 Parameter 2 must be of type String."},
      {"<? http_location(null)>", "|error: 1/4 Parameter 1 must be of type String."},
      {"<? http_request_header(5)>", "|error: 1/4 Parameter 1 must be of type String."},
      {"<? http_header(\"X\" + chr(10), \"1\")>", "|error: 1/4 HTTP header fields must not contain line breaks"},
  };
  expectPages(cases);
}

// The output formats learn whether the page declared HTML; parameters of
// the media type do not count.
TEST(HttpBuiltinsInPages, ContentTypeRecordsWhetherTheOutputIsHtml) {
  const std::pair<const char *, bool> cases[] = {
      {"", true},
      {"<? http_content_type(\"text/plain\")>", false},
      {"<? http_content_type(\"TEXT/Html\")>", true},
      {"<? http_content_type(\"text/html; charset=utf-8\")>", true},
      {"<? http_content_type(\"text/htmlx\")>", false},
      {"<? http_content_type()>", false},
  };
  for (const auto &[page, html] : cases) {
    ParseFixture fixture;
    EXPECT_EQ(runPageIn(fixture, page), "") << page;
    EXPECT_EQ(fixture.context().env->htmlContent, html) << page;
  }
}

} // namespace
