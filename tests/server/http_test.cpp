// End-to-end: a real listener on a real port, talked to over real sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include "core/environment.h"
#include "core/posix_file.h"
#include "server/listener.h"
#include "server/test_server.h"

namespace {

// Sends raw HTTP/1.0 requests to a running server and checks the replies, many of them byte for
// byte. A test built on the fixture gets a server of its own: SetUp writes the files and then
// starts it, and files added later by a test are still found. Requests go through get, or through
// roundTrip and plain sockets where the test must control how bytes are cut, delayed or reset. The
// last two tests start servers themselves, since they vary the access list or the port.
constexpr char kFixed400[] =
    "HTTP/1.0 400 Bad Request\nServer: korvex\nConnection: close\nContent-Type: text/html\n\r\n"
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>Bad Request</H1></BODY></HTML>";

class Http : public ::testing::Test {
protected:
  TestServer server;
  // The three files stand for a known extension, an unknown one and a subdirectory. A failed
  // assertion here makes gtest skip the test body, so tests can rely on server.port.
  void SetUp() override {
    server.writeFile("hello.html", "<p>hello</p>");
    server.writeFile("data.unknownext", "raw");
    server.writeFile("sub/a.txt", "in sub");
    ASSERT_TRUE(server.start());
  }
  // Takes the expected date from the file on disk through the server's own formatter, so a test
  // checks that the header matches the file, not how the date is spelled.
  std::string lastModified(const std::string &relative) {
    return httpDate(*modificationTime((server.docroot / relative).string()));
  }
  // Each header passed in must bring its own CRLF, because the blank line is appended directly:
  // with "A: b\r\n" the request ends in "A: b\r\n\r\n".
  std::string get(const std::string &url, const std::string &headers = "") {
    return roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n");
  }
};

TEST_F(Http, StaticFileWithHeadInOrder) {
  // Compares the whole reply, so the order of the header lines counts too.
  EXPECT_EQ(get("/hello.html"), "HTTP/1.0 200 OK\r\nServer: korvex\r\nConnection: close\r\n"
                                "Content-type: text/html\r\nContent-Length: 12\r\nLast-Modified: " +
                                    lastModified("hello.html") + "\r\nAccept-Ranges: bytes\r\n\r\n<p>hello</p>");
}

TEST_F(Http, UnknownExtensionHasNoContentType) {
  std::string response = get("/data.unknownext");
  EXPECT_EQ(response, "HTTP/1.0 200 OK\r\nServer: korvex\r\nConnection: close\r\nContent-Length: 3\r\n"
                      "Last-Modified: " + lastModified("data.unknownext") + "\r\nAccept-Ranges: bytes\r\n\r\nraw");
}

TEST_F(Http, HeadArrivingInSeveralSegmentsIsAssembled) {
  // The cuts fall inside the method, inside the path and between the two CRLFs that end the head,
  // so the end can only be recognised in the joined bytes, not in a single piece.
  std::string response = roundTrip(server.port, {"GE", "T /hel", "lo.html HTTP/1.0\r\nHost: x", "\r\n", "\r\n"}, 50);
  EXPECT_EQ(bodyOf(response), "<p>hello</p>");
}

TEST_F(Http, HeadWithoutBlankLineWithin10000BytesIsFixed400) {
  std::string head = "GET /hello.html HTTP/1.0\r\nX-Fill: ";
  // The request line and the header name take 34 bytes, so 9966 letters fill the head to exactly
  // 10000 without a blank line. The answer is the constant whose header lines end in bare LF,
  // unlike the error pages further down.
  head += std::string(10000 - head.size(), 'a');
  EXPECT_EQ(roundTrip(server.port, head), kFixed400);
}

TEST_F(Http, HeadOf10000BytesEndingInBlankLineIsServed) {
  std::string head = "GET /hello.html HTTP/1.0\r\nX-Fill: ";
  // Here 9962 letters plus the four closing bytes reach the same 10000, which shows that the limit
  // is inclusive.
  head += std::string(10000 - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 10000u);
  EXPECT_EQ(bodyOf(roundTrip(server.port, head)), "<p>hello</p>");
}

TEST_F(Http, BareLineFeedsNeverCompleteAHead) {
  EXPECT_EQ(roundTrip(server.port, "GET /hello.html HTTP/1.0\nHost: x\n\n"), kFixed400);
}

TEST_F(Http, FixedAnswers) {
  struct Case {
    std::string request;
    std::string statusLine;
    std::string bodyPart;
  } cases[] = {
      {"GET /hello.html HTTP/1.0\r\nHost:x\r\n\r\n", "HTTP/1.0 400 Bad Request", "<H1>Bad Request</H1>"},
      {"GET /a?b=1\r\n\r\n", "HTTP/1.0 400 Bad Request", "<H1>Bad Request</H1>"},
      {"GET /missing.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found",
       "The requested URL /missing.html was not found on this server."},
      {"GET /readme.INI HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden",
       "Reason: You cannot browse .ini files on this server."},
      {"GET /sub/../../etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden", "<H1>Forbidden</H1>"},
      {"GET /conf/p.kvx HTTP/1.0\r\n\r\n", "HTTP/1.0 503 Service Temporarily Unavailable",
       "Reason: .. not allowed in include path of a local `korvex.ini'<P>"},
  };
  server.writeFile("conf/korvex.ini", "includeall=off\ninclude=../x\n");
  server.writeFile("conf/p.kvx", "page");
  for (const auto &c : cases) {
    std::string response = roundTrip(server.port, c.request);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.statusLine) << c.request;
    EXPECT_NE(response.find("\r\nServer: korvex\r\npragma: no-cache\r\nContent-Type: text/html\r\n"
                            "Connection: close\r\n\r\n<HTML>"),
              std::string::npos)
        << response;
    EXPECT_NE(bodyOf(response).find(c.bodyPart), std::string::npos) << response;
  }
}

// A HEAD is answered as its GET is, without the body: a static file, a
// page (which runs: its compile redirect, then its head with the field its
// initialisation part sets), a missing file.
TEST_F(Http, AHeadIsAnsweredWithTheHeadOfItsGet) {
  server.writeGlobalIni("");
  server.writeFile("page.kvx", "<def Head><inherit><def _Init><? http_header(\"X-Name\", ff.name)></def></def>"
                               "<Head>hello <? ff.name>");
  auto head = [&](const std::string &url) { return roundTrip(server.port, "HEAD " + url + " HTTP/1.0\r\n\r\n"); };
  std::string compile = head("/page.kvx?name=ann");
  EXPECT_TRUE(compile.starts_with("HTTP/1.0 302 Found\r\n")) << compile;
  std::string location = headerOf(compile, "Location");
  EXPECT_NE(head(location).find("\r\nX-Name: ann\r\n"), std::string::npos) << head(location);
  for (const std::string &url : {std::string("/hello.html"), location, std::string("/nope.txt")}) {
    std::string whole = get(url);
    EXPECT_FALSE(bodyOf(whole).empty()) << url;
    EXPECT_EQ(head(url), whole.substr(0, whole.find("\r\n\r\n") + 4)) << url;
  }
}

TEST_F(Http, NotFoundPageExactBytes) {
  EXPECT_EQ(get("/nope.txt"),
            "HTTP/1.0 404 Not Found\r\nServer: korvex\r\npragma: no-cache\r\nContent-Type: text/html\r\n"
            "Connection: close\r\n\r\n<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>Not Found</H1>"
            "The requested URL /nope.txt was not found on this server.</BODY></HTML>");
}

TEST_F(Http, MsieAgentGetsExpiresLine) {
  std::string response = get("/nope.txt", "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n");
  EXPECT_NE(headerOf(response, "Expires").find(" GMT"), std::string::npos) << response;
  EXPECT_EQ(response.find("pragma"), std::string::npos);
}

TEST_F(Http, QueryStringWithProtocolIsAccepted) {
  EXPECT_EQ(bodyOf(get("/hello.html?b=1")), "<p>hello</p>");
}

TEST_F(Http, DirectoryWithoutSlashRedirects) {
  std::string response = get("/sub");
  EXPECT_EQ(response, "HTTP/1.0 302 Found\r\nServer: korvex\r\nConnection: close\r\n"
                      "Content-type: text/html\r\nLocation: /sub/\r\n\r\n");
}

TEST_F(Http, VirtualDirectoryServesSystemRoot) {
  std::filesystem::create_directories(server.sysroot);
  std::ofstream(server.sysroot / "doc.txt") << "system";
  EXPECT_EQ(bodyOf(get("/korvex2.0/doc.txt")), "system");
}

// Files whose names start with a root's name lie beside the root, not in it.
TEST_F(Http, PathsNeverLeaveTheirRoot) {
  std::filesystem::path root = server.root; // htdocs and sysdocs are in it
  std::filesystem::create_directories(root / "htdocs-old");
  std::filesystem::create_directories(root / "sysdocs-bak");
  std::ofstream(root / "htdocs-old/secret.txt") << "outside";
  std::ofstream(root / "htdocs.txt") << "outside";
  std::ofstream(root / "sysdocs-bak/x") << "outside";
  struct Case {
    std::string requestLine, statusLine;
  } cases[] = {
      {"GET -old/secret.txt HTTP/1.0", "HTTP/1.0 400 Bad Request"},
      {"GET .txt HTTP/1.0", "HTTP/1.0 400 Bad Request"},
      {"GET -old/secret.txt?a=1 HTTP/1.0", "HTTP/1.0 400 Bad Request"},
      {"GET /korvex2.0-bak/x HTTP/1.0", "HTTP/1.0 404 Not Found"},
      // The virtual directory itself is the system root.
      {"GET /korvex2.0 HTTP/1.0", "HTTP/1.0 302 Found"},
  };
  for (const Case &c : cases) {
    std::string response = roundTrip(server.port, c.requestLine + "\r\n\r\n");
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.statusLine) << c.requestLine;
    EXPECT_EQ(response.find("outside"), std::string::npos) << c.requestLine;
  }
  EXPECT_EQ(headerOf(get("/korvex2.0"), "Location"), "/korvex2.0/");
  std::string put = roundTrip(server.port, "PUT -old/new.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(put.substr(0, put.find("\r\n")), "HTTP/1.0 400 Bad Request");
  EXPECT_FALSE(std::filesystem::exists(root / "htdocs-old/new.txt"));
}

// The query of the compile redirect goes into its Location: a line end in
// the request line would give the client a header of its own making.
TEST_F(Http, LineEndsInTheRequestLineAreRefused) {
  server.writeGlobalIni("");
  server.writeFile("p.kvx", "page");
  for (const char *query : {"a\r\nSet-Cookie: session=attacker\r\nX: z", "a\nSet-Cookie: session=attacker",
                            "a\rSet-Cookie: session=attacker"}) {
    std::string response = roundTrip(server.port, std::string("GET /p.kvx?") + query + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.0 400 Bad Request") << query;
    EXPECT_EQ(response.find("Set-Cookie"), std::string::npos) << response;
  }
  EXPECT_EQ(headerOf(get("/p.kvx?a=1"), "Location"), "/p.kvx?a=1&");
}

TEST_F(Http, PutCreatesThenReplaces) {
  // Twice the size allowed for a head, so the body must be read under its own Content-Length.
  std::string body(20000, 'x');
  std::string head = "PUT /up/new.txt HTTP/1.0\r\nContent-Length: 20000\r\n\r\n";
  // PUT does not create directories; a missing one gives the 500 tested below.
  std::filesystem::create_directories(server.docroot / "up");
  // Part of the body comes with the head, the rest in later segments.
  EXPECT_EQ(roundTrip(server.port, {head + body.substr(0, 100), body.substr(100, 9000), body.substr(9100)}, 20),
            "HTTP/1.0 201 File created\r\n");
  EXPECT_EQ(server.readFile("up/new.txt"), body);
  // Three bytes replace 20000, so leftovers of the longer text would show in the read that
  // follows.
  EXPECT_EQ(roundTrip(server.port, "PUT /up/new.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"), "HTTP/1.0 204 OK\r\n");
  EXPECT_EQ(server.readFile("up/new.txt"), "abc");
  // The new text is written beside the file under a name nobody uses: a
  // file already called so stays, and nothing else is left.
  server.writeFile("up/new.txt.part", "someone's partial download");
  EXPECT_EQ(roundTrip(server.port, "PUT /up/new.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\ndef"), "HTTP/1.0 204 OK\r\n");
  EXPECT_EQ(server.readFile("up/new.txt"), "def");
  EXPECT_EQ(server.readFile("up/new.txt.part"), "someone's partial download");
  int files = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(server.docroot / "up")) ++files;
  EXPECT_EQ(files, 2);
}

TEST_F(Http, PutErrorsTouchNoFile) {
  EXPECT_EQ(roundTrip(server.port, "PUT /nodir/x.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"),
            "HTTP/1.0 500 Cannot write file\r\n");
  std::string refused = roundTrip(server.port, "PUT /sub/../../x.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(refused.substr(0, 24), "HTTP/1.0 403 Forbidden\r\n");
  EXPECT_FALSE(std::filesystem::exists(server.root / "x.txt"));
  // Without Content-Length the request ends before the target is opened.
  EXPECT_EQ(roundTrip(server.port, "PUT /hello.html HTTP/1.0\r\n\r\nabc"), "");
  EXPECT_EQ(server.readFile("hello.html"), "<p>hello</p>");
}

TEST_F(Http, LargeOutputIsDeliveredWholeAfterTheRequestEnded) {
  std::string big;
  // Running numbers make the stretches of the text differ, so a lost, repeated or swapped block
  // shows up in the final comparison. At 6 MiB the reply also outgrows what the sockets buffer
  // while nobody reads.
  for (int i = 0; big.size() < 6 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  server.writeFile("big.txt", big);
  int slow = connectTo(server.port);
  std::string request = "GET /big.txt HTTP/1.0\r\n\r\n";
  send(slow, request.data(), request.size(), 0);
  // While the slow client reads nothing, the server keeps serving others.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bodyOf(get("/hello.html")), "<p>hello</p>");
  // Must be checked before readAll drains the slow connection: bytes still held by the server
  // prove that the big reply was unfinished when the other client was served.
  EXPECT_GT(pendingOutputBytes(), 0u);
  std::string response = readAll(slow);
  close(slow);
  EXPECT_EQ(bodyOf(response), big);
}

TEST_F(Http, ClientResettingMidResponseLeavesServerServing) {
  server.writeFile("big.txt", std::string(4 * 1024 * 1024, 'z'));
  for (int round = 0; round < 3; ++round) {
    int s = connectTo(server.port);
    std::string request = "GET /big.txt HTTP/1.0\r\n\r\n";
    send(s, request.data(), request.size(), 0);
    char some[1000];
    // Waiting for the first bytes makes sure the reply is under way when the reset comes.
    ASSERT_GT(recv(s, some, sizeof some, 0), 0);
    linger reset{1, 0}; // close with RST
    setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(bodyOf(get("/hello.html")), "<p>hello</p>");
}

TEST(HttpAccess, AddressListDecides) {
  struct Case {
    const char *access;
    bool allowed;
  } cases[] = {{"*", true}, {"10.0.0.1;;127.0.0.1", true}, {"10.0.0.1", false}, {"", false}, {nullptr, false}};
  for (const auto &c : cases) {
    TestServer server;
    server.writeFile("a.txt", "ok");
    ASSERT_TRUE(server.start(c.access));
    std::string response = roundTrip(server.port, "GET /a.txt HTTP/1.0\r\n\r\n");
    if (c.allowed) {
      // Streaming a null char pointer is undefined, hence the substitute text.
      EXPECT_EQ(bodyOf(response), "ok") << (c.access ? c.access : "null");
    } else {
      EXPECT_NE(response.find("Reason: Your IP address does not match the IP addresses that are allowed to "
                              "access this server</HTML>"),
                std::string::npos)
          << response;
    }
  }
}

// Whatever a request throws ends that request alone: the log says what, the
// client gets an error answer, and the next request is served.
TEST_F(Http, AnExceptionEndsTheRequestWithAnAnswer) {
  serverSettings().running = [](RequestContext *ctx) {
    if (ctx) throw std::bad_alloc();
  };
  testing::internal::CaptureStderr();
  std::string response = get("/hello.html?x=1");
  serverSettings().running = nullptr;
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(response.starts_with("HTTP/1.0 500 Internal Server Error\r\n")) << response;
  EXPECT_NE(log.find("korvex: the request /hello.html?x=1 failed: std::bad_alloc\n"), std::string::npos) << log;
  EXPECT_EQ(bodyOf(get("/hello.html")), "<p>hello</p>");
}

TEST(HttpListener, PortInUseIsReported) {
  TestServer first;
  ASSERT_TRUE(first.start());
  TestServer second;
  second.requestedPort = first.port;
  // The settings are the library's own: a second start replaces the first
  // listener, so take the port with a plain socket instead.
  first.stop();
  // The holder must stay open until second.start() has returned, or the port would be free again.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(second.requestedPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  listen(holder, 1);
  EXPECT_FALSE(second.start());
  ASSERT_EQ(second.messages.size(), 1u);
  EXPECT_EQ(second.messages[0], "Socket in use. Please exit any other web server.");
  close(holder);
}

} // namespace
