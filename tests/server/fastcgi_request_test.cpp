// A FastCGI request run through the page driver: the environment from the
// params (the client's address as the web server gives it), only pages of
// the document root, the answer as CGI in STDOUT records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>

#include "core/environment.h"
#include "server/fastcgi_request.h"

namespace fs = std::filesystem;

namespace {

struct Answer {
  std::string stdout;
  bool ended = false; // END_REQUEST, REQUEST_COMPLETE
};

class FastCgiRequest : public ::testing::Test {
protected:
  fs::path root, docroot;
  FastCgiSite site;

  void SetUp() override {
    char pattern[] = "/tmp/korvex-fcgi-XXXXXX";
    root = mkdtemp(pattern);
    docroot = root / "site";
    fs::create_directories(docroot);
    fs::create_directories(root / "home");
    site = {(root / "home" / "korvexd").string(), docroot.string(), false};
    std::ofstream(root / "home" / "korvex.ini") << "debugip=127.0.0.1\n";
    write("hello.kvx", "hello <? ff.name>");
    write("fail.kvx", "before <? nosuch.x>");
    write("cookie.kvx", "<? ff._cookie.visit>");
    write("file.txt", "static");
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const std::string &name, const std::string &text) { std::ofstream(docroot / name) << text; }

  Answer run(const std::string &url, std::vector<fcgi::Param> extra = {}, const std::string &body = "",
             const std::string &method = "GET") {
    return decode(answerOf(requestFor(url, std::move(extra), body, method)));
  }
  fcgi::Request requestFor(const std::string &url, std::vector<fcgi::Param> extra = {}, const std::string &body = "",
                           const std::string &method = "GET") {
    std::string path = url.substr(0, url.find('?'));
    std::string query = url.find('?') == std::string::npos ? "" : url.substr(url.find('?') + 1);
    fcgi::Request request;
    request.requestId = 7;
    request.params = {{"REQUEST_METHOD", method},
                      {"SCRIPT_FILENAME", (docroot / path.substr(1)).string()},
                      {"SCRIPT_NAME", path},
                      {"REQUEST_URI", url},
                      {"QUERY_STRING", query},
                      {"SERVER_PROTOCOL", "HTTP/1.1"},
                      {"SERVER_NAME", "shop.example.org"},
                      {"SERVER_PORT", "443"},
                      {"REMOTE_ADDR", "192.0.2.10"}};
    for (fcgi::Param &p : extra) {
      auto same = std::find_if(request.params.begin(), request.params.end(), [&](auto &q) { return q.name == p.name; });
      if (same != request.params.end()) *same = p;
      else request.params.push_back(p);
    }
    request.body->append(body.data(), body.size());
    request.bodyLength = body.size();
    return request;
  }
  // The records of the answer, as the writer was given them.
  std::string answerOf(const fcgi::Request &request) {
    std::string out;
    EXPECT_TRUE(runFastCgiRequest(site, request, [&](std::string_view records) {
      out.append(records);
      return true;
    }));
    return out;
  }
  // A page's answer after its compile redirect.
  Answer page(const std::string &url, std::vector<fcgi::Param> extra = {}) {
    Answer first = run(url, extra);
    return first.stdout.starts_with("Status: 302") ? run(url, extra) : first;
  }

  static Answer decode(std::string_view bytes) {
    Answer answer;
    fcgi::RecordDecoder decoder;
    fcgi::Record record;
    while (decoder.next(bytes, record) == fcgi::Decoded::Record) {
      EXPECT_EQ(record.requestId, 7);
      if (record.type == fcgi::RecordType::STDOUT) answer.stdout += record.content;
      if (record.type == fcgi::RecordType::END_REQUEST)
        answer.ended = record.content.size() == 8 && record.content[4] == 0;
    }
    EXPECT_TRUE(bytes.empty()) << "bytes after the last record";
    return answer;
  }
  static std::string body(const Answer &a) {
    std::size_t at = a.stdout.find("\r\n\r\n");
    return at == std::string::npos ? "" : a.stdout.substr(at + 4);
  }
};

TEST_F(FastCgiRequest, APageAnswersAsCgiAfterItsCompileRedirect) {
  Answer first = run("/hello.kvx?name=ann");
  EXPECT_TRUE(first.stdout.starts_with("Status: 302 ")) << first.stdout;
  EXPECT_NE(first.stdout.find("\r\nLocation: /hello.kvx?name=ann&"), std::string::npos) << first.stdout;
  EXPECT_TRUE(first.ended);
  Answer second = run("/hello.kvx?name=ann");
  EXPECT_TRUE(second.stdout.starts_with("Status: 200 OK\r\n")) << second.stdout;
  EXPECT_EQ(body(second), "hello ann");
  EXPECT_TRUE(second.ended);
  // The body of a POST, and the cookies of the head's fields.
  Answer posted = run("/hello.kvx", {{"CONTENT_TYPE", "application/x-www-form-urlencoded"}, {"CONTENT_LENGTH", "8"}},
                      "name=bob", "POST");
  EXPECT_EQ(body(posted), "hello bob") << posted.stdout;
  EXPECT_EQ(body(page("/cookie.kvx", {{"HTTP_COOKIE", "visit=3; other=x"}})), "3");
}

// A JSON body, posted or put, is the page's ff._json.
TEST_F(FastCgiRequest, JsonBodiesArriveDecoded) {
  write("json.kvx", "<? ff._json.name>:<? len(ff._json.tags)>");
  page("/json.kvx");
  std::string json = R"({"name":"Zoë","tags":["a","b"]})";
  for (const char *method : {"POST", "PUT"}) {
    Answer a = run("/json.kvx", {{"CONTENT_TYPE", "application/json"}, {"CONTENT_LENGTH", std::to_string(json.size())}},
                   json, method);
    EXPECT_EQ(body(a), "Zoë:2") << method << "\n" << a.stdout;
  }
}

// Whatever a web server passes on, each field of the head stays one line:
// line ends the query brings do not end the compile redirect's Location.
TEST_F(FastCgiRequest, LineEndsFromTheRequestStartNoLineOfTheHead) {
  Answer answer = run("/hello.kvx?a\r\nSet-Cookie: session=attacker\nX: z");
  std::string head = answer.stdout.substr(0, answer.stdout.find("\r\n\r\n"));
  EXPECT_TRUE(head.starts_with("Status: 302 ")) << head;
  EXPECT_NE(head.find("\r\nLocation: /hello.kvx?a  Set-Cookie: session=attacker X: z&"), std::string::npos) << head;
  EXPECT_EQ(head.find("\nSet-Cookie"), std::string::npos) << head;
  EXPECT_EQ(head.find("\nX: z"), std::string::npos) << head;
}

TEST_F(FastCgiRequest, OnlyPagesInsideTheDocumentRootRun) {
  fs::create_symlink("/etc/hostname", docroot / "outside.kvx");
  fs::create_directories(root / "elsewhere");
  std::ofstream(root / "elsewhere" / "page.kvx") << "not of the site";
  struct Case {
    const char *what;
    std::vector<fcgi::Param> params;
  } cases[] = {
      {"a static file", {{"SCRIPT_FILENAME", (docroot / "file.txt").string()}}},
      {"a missing page", {{"SCRIPT_FILENAME", (docroot / "none.kvx").string()}}},
      {"a page outside", {{"SCRIPT_FILENAME", (root / "elsewhere" / "page.kvx").string()}}},
      {"a path that climbs out", {{"SCRIPT_FILENAME", (docroot / ".." / "elsewhere" / "page.kvx").string()}}},
      {"a link that leads out", {{"SCRIPT_FILENAME", (docroot / "outside.kvx").string()}}},
      {"no file", {{"SCRIPT_FILENAME", ""}}},
      {"Apache's name of a page outside",
       {{"SCRIPT_FILENAME", "proxy:fcgi://127.0.0.1:9000" + (root / "elsewhere" / "page.kvx").string()}}},
      {"Apache's name without a path", {{"SCRIPT_FILENAME", "proxy:fcgi://127.0.0.1:9000"}}},
  };
  for (const Case &c : cases) {
    Answer a = run("/x.kvx", c.params);
    EXPECT_TRUE(a.stdout.starts_with("Status: 404 Not Found\r\n")) << c.what << "\n" << a.stdout;
    EXPECT_NE(a.stdout.find("The requested URL /x.kvx was not found"), std::string::npos) << c.what;
    EXPECT_TRUE(a.ended) << c.what;
  }
  EXPECT_TRUE(run("/hello.kvx", {}, "", "DELETE").stdout.starts_with("Status: 400 Bad Request\r\n"));
  fcgi::Request tooLarge;
  tooLarge.requestId = 7;
  tooLarge.params = {{"REQUEST_METHOD", "POST"}, {"SCRIPT_FILENAME", (docroot / "hello.kvx").string()}};
  tooLarge.bodyOverflow = true;
  Answer refused = decode(answerOf(tooLarge));
  EXPECT_TRUE(refused.stdout.starts_with("Status: 413 ")) << refused.stdout;
  EXPECT_TRUE(refused.ended);
}

TEST_F(FastCgiRequest, TheClientIsWhomTheWebServerNames) {
  run("/fail.kvx");
  Answer developer = run("/fail.kvx", {{"REMOTE_ADDR", "127.0.0.1"}});
  EXPECT_NE(developer.stdout.find("Undefined variable"), std::string::npos) << developer.stdout;
  Answer visitor = run("/fail.kvx", {{"REMOTE_ADDR", "192.0.2.10"}});
  EXPECT_NE(visitor.stdout.find("Sorry, a transient error occurred"), std::string::npos) << visitor.stdout;
  EXPECT_EQ(visitor.stdout.find("Undefined variable"), std::string::npos);
  EXPECT_TRUE(visitor.ended);
}

TEST_F(FastCgiRequest, DevelopmentRequestsOnlyWhenTheSiteAllowsThem) {
  fs::path debug = docroot / "debug";
  fs::create_directories(debug);
  std::ofstream(debug / "korvexerr1.kvx") << "a visitor's state";
  std::ofstream(root / "home" / "korvex.ini") << "debugip=127.0.0.1\ndebugdir=" << debug.string() << "\n";
  std::vector<fcgi::Param> developer = {{"REMOTE_ADDR", "127.0.0.1"}};
  EXPECT_EQ(body(page("/hello.kvx?$debug=pp&name=x", developer)), "hello x");
  EXPECT_TRUE(run("/debug/korvexerr1.kvx", developer).stdout.starts_with("Status: 404 Not Found\r\n"));

  site.development = true;
  EXPECT_NE(body(page("/hello.kvx?$debug=pp", developer)).find("Source Display"), std::string::npos);
  EXPECT_EQ(body(page("/debug/korvexerr1.kvx", developer)), "a visitor's state");
  EXPECT_TRUE(run("/debug/korvexerr1.kvx").stdout.starts_with("Status: 404 Not Found\r\n"));
}

// Apache's mod_proxy_fcgi names the page after the backend it sends to,
// with a port over TCP and without one over a unix socket: the path part
// is the file.
TEST_F(FastCgiRequest, ApachesNameOfAPageIsItsPath) {
  for (std::string backend : {"proxy:fcgi://127.0.0.1:9000", "proxy:fcgi://localhost"}) {
    Answer a = page("/hello.kvx?name=ann", {{"SCRIPT_FILENAME", backend + (docroot / "hello.kvx").string()}});
    EXPECT_EQ(body(a), "hello ann") << backend << "\n" << a.stdout;
  }
}

// A HEAD runs the page as a GET does and is answered with the head alone.
// No answer names the connection: the web server keeps or closes its
// client's as it decides, also where the page sets the field.
TEST_F(FastCgiRequest, AHeadIsAnsweredWithTheHeadOfItsGetAndNoAnswerNamesTheConnection) {
  write("head.kvx", "<def Head><inherit><def _Init><? http_header(\"X-Name\", ff.name)>"
                    "<? http_header(\"Connection\", \"keep-alive\")></def></def><Head>hello <? ff.name>");
  Answer compile = run("/head.kvx?name=ann", {}, "", "HEAD");
  EXPECT_TRUE(compile.stdout.starts_with("Status: 302 ")) << compile.stdout;
  Answer get = run("/head.kvx?name=ann"), head = run("/head.kvx?name=ann", {}, "", "HEAD");
  EXPECT_EQ(body(get), "hello ann") << get.stdout;
  EXPECT_NE(head.stdout.find("\r\nX-Name: ann\r\n"), std::string::npos) << head.stdout;
  EXPECT_EQ(head.stdout, get.stdout.substr(0, get.stdout.find("\r\n\r\n") + 4));
  EXPECT_TRUE(head.ended);
  Answer missing = run("/none.kvx", {}, "", "HEAD");
  EXPECT_TRUE(missing.stdout.starts_with("Status: 404 Not Found\r\n")) << missing.stdout;
  EXPECT_TRUE(missing.stdout.ends_with("\r\n\r\n")) << missing.stdout;
  for (const Answer &a : {compile, get, head, missing, run("/none.kvx"), run("/hello.kvx", {}, "", "PUT")}) {
    std::string shown = a.stdout.substr(0, a.stdout.find("\r\n\r\n"));
    EXPECT_FALSE(std::regex_search(shown, std::regex("(^|\n)connection:", std::regex::icase))) << shown;
  }
}

// However much a page prints, its answer leaves in pieces as the page
// flushes it; a piece the writer cannot place ends the request there.
TEST_F(FastCgiRequest, TheAnswerLeavesInPiecesAndAFailedWriteEndsTheRequest) {
  write("big.kvx", "<let s = \"x\"><for i = 0, i < 20, i = i + 1><let s = s + s></for>"
                   "<for i = 0, i < 8, i = i + 1><? s></for>");
  page("/big.kvx");
  std::vector<std::size_t> pieces;
  std::string out;
  EXPECT_TRUE(runFastCgiRequest(site, requestFor("/big.kvx"), [&](std::string_view records) {
    pieces.push_back(records.size());
    out.append(records);
    return true;
  }));
  EXPECT_EQ(body(decode(out)), std::string(8 << 20, 'x'));
  EXPECT_GT(pieces.size(), 100u);
  EXPECT_LE(*std::max_element(pieces.begin(), pieces.end()), kAnswerPiece + kClientBufferSize + 64);
  int calls = 0;
  EXPECT_FALSE(runFastCgiRequest(site, requestFor("/big.kvx"), [&](std::string_view) {
    ++calls;
    errno = ETIMEDOUT;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

// Whatever a request throws ends that request alone: the log says what,
// and the web server gets an answer it can read.
TEST_F(FastCgiRequest, AnExceptionEndsTheRequestWithAnAnswer) {
  site.running = [](RequestContext *ctx) {
    if (ctx) throw std::bad_alloc();
  };
  testing::internal::CaptureStderr();
  Answer a = run("/hello.kvx?name=x");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(a.stdout.starts_with("Status: 500 Internal Server Error\r\n")) << a.stdout;
  EXPECT_TRUE(a.ended);
  EXPECT_NE(log.find("korvexd: the request /hello.kvx?name=x failed: std::bad_alloc\n"), std::string::npos) << log;
}

} // namespace
