// Static files over a real listener with curl as the client: cache
// validation, byte ranges, and URL paths with percent-encoded bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/environment.h"
#include "server/static_file.h"
#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own server and its own temporary document root, so a test may rewrite or
// delete these files without affecting another. The request helpers work on the raw text curl
// prints, head and body together.
class StaticFiles : public ::testing::Test {
protected:
  TestServer server;
  void SetUp() override {
    server.writeFile("clip.bin", "0123456789");
    server.writeFile("my photo.txt", "blank in the name");
    // The two bytes are the UTF-8 form of "ü", which EncodedNamesAreServed requests as %C3%BC.
    server.writeFile("\xC3\xBC.txt", "umlaut");
    server.writeFile("sub/a.txt", "in sub");
    server.writeFile("pages/a b.kvx", "<? SrvLocalUrl>");
    // This goes into the directory above the document root, where "/../secret.txt" would lead.
    // EncodedEscapesStayRefused looks for its text in the answers.
    std::ofstream(server.root / "secret.txt") << "outside the root";
    server.writeGlobalIni("");
    ASSERT_TRUE(server.start());
  }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(server.port) + path; }
  // Head and body as curl received them.
  std::string fetch(const std::string &path, std::vector<std::string> options = {}) {
    // The head must be in the output for statusOf and headerOf to find anything. With --path-as-is
    // curl sends "/../" as written; otherwise it would remove such segments itself and the server
    // would not see them.
    options.insert(options.begin(), "--include");
    options.push_back("--path-as-is");
    options.push_back(url(path));
    return curl(options);
  }
  // Without a line end the whole text is returned, so a failed transfer with empty output gives ""
  // and the comparison fails.
  static std::string statusOf(const std::string &response) { return response.substr(0, response.find("\r\n")); }
};

// clip.bin has 10 bytes, at positions 0 to 9. An end beyond the file is cut back (5-100 becomes
// 5-9), and a suffix longer than the file means all of it (-20 becomes 0-9). A start at 10 has no
// byte to send, hence 416 with the bare size. Two ranges in one request are answered with the
// whole file.
TEST_F(StaticFiles, RangesGetPartialContent) {
  struct Case {
    const char *range;
    const char *status;
    // An empty string here expects the header to be absent, because headerOf returns "" for both.
    const char *contentRange;
    const char *body;
  } cases[] = {
      {"2-5", "HTTP/1.0 206 Partial Content", "bytes 2-5/10", "2345"},
      {"7-", "HTTP/1.0 206 Partial Content", "bytes 7-9/10", "789"},
      {"-3", "HTTP/1.0 206 Partial Content", "bytes 7-9/10", "789"},
      {"5-100", "HTTP/1.0 206 Partial Content", "bytes 5-9/10", "56789"},
      {"-20", "HTTP/1.0 206 Partial Content", "bytes 0-9/10", "0123456789"},
      {"0-0", "HTTP/1.0 206 Partial Content", "bytes 0-0/10", "0"},
      {"10-", "HTTP/1.0 416 Range Not Satisfiable", "bytes */10", ""},
      {"0-1,4-5", "HTTP/1.0 200 OK", "", "0123456789"},
  };
  for (const auto &c : cases) {
    std::string response = fetch("/clip.bin", {"--range", c.range});
    EXPECT_EQ(statusOf(response), c.status) << c.range;
    EXPECT_EQ(headerOf(response, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(headerOf(response, "Content-Length"), std::to_string(std::string(c.body).size())) << c.range;
    EXPECT_EQ(bodyOf(response), c.body) << c.range;
  }
}

TEST_F(StaticFiles, NotModifiedUntilTheFileChanges) {
  std::string first = fetch("/clip.bin");
  std::string lastModified = headerOf(first, "Last-Modified");
  // Fatal on failure, since the conditional requests below send this date back.
  ASSERT_NE(lastModified.find(" GMT"), std::string::npos) << first;
  EXPECT_EQ(headerOf(first, "Accept-Ranges"), "bytes");

  std::string cached = fetch("/clip.bin", {"--header", "If-Modified-Since: " + lastModified});
  // The whole answer is compared, so a body or an additional header in the 304 fails the test too.
  EXPECT_EQ(cached, "HTTP/1.0 304 Not Modified\r\nServer: korvex\r\nConnection: close\r\nLast-Modified: " +
                        lastModified + "\r\n\r\n");

  // A later modification time: the whole file again, with its new date.
  server.writeFile("clip.bin", "changed!!!");
  // HTTP dates count whole seconds. A rewrite within the same second would carry the old date, so
  // the time is moved 90 seconds ahead to make the two differ.
  fs::last_write_time(server.docroot / "clip.bin", fs::file_time_type::clock::now() + std::chrono::seconds(90));
  std::string changed = fetch("/clip.bin", {"--header", "If-Modified-Since: " + lastModified});
  EXPECT_EQ(statusOf(changed), "HTTP/1.0 200 OK");
  EXPECT_EQ(bodyOf(changed), "changed!!!");
  EXPECT_NE(headerOf(changed, "Last-Modified"), lastModified);

  // A date the server cannot read asks for nothing.
  EXPECT_EQ(bodyOf(fetch("/clip.bin", {"--header", "If-Modified-Since: yesterday"})), "changed!!!");
}

// Files that have settled are answered from memory, large ones from the
// file each time; either way every change of the file is seen.
TEST_F(StaticFiles, KeptFilesFollowEveryChange) {
  // Moves a file's modification time into the past so that it counts as settled; the files SetUp
  // has just written are too fresh for that.
  auto age = [&](const std::string &name, int hours) {
    fs::last_write_time(server.docroot / name, fs::file_time_type::clock::now() - std::chrono::hours(hours));
  };
  std::string big(3 << 20, 'b');
  // The marker is at 2097157, beyond the first two megabytes. The range 2097156-2097158 must
  // return "bXb", which a wrong offset would turn into "bbb".
  big[(2 << 20) + 5] = 'X';
  server.writeFile("big.bin", big);
  age("clip.bin", 2);
  age("big.bin", 2);
  std::string middle = std::to_string((2 << 20) + 4) + "-" + std::to_string((2 << 20) + 6);
  // The second round repeats the same requests once the first has given the server a chance to
  // keep the file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(bodyOf(fetch("/clip.bin")), "0123456789");
    EXPECT_EQ(bodyOf(fetch("/clip.bin", {"--range", "2-5"})), "2345");
    EXPECT_EQ(bodyOf(fetch("/big.bin", {"--range", middle})), "bXb");
  }
  EXPECT_EQ(bodyOf(fetch("/big.bin")), big);

  // The same size and an older time than before: still the new text.
  server.writeFile("clip.bin", "abcdefghij");
  // Three hours is older than the two set before, and the size is still 10. A check for a newer
  // time or another size would miss this change.
  age("clip.bin", 3);
  EXPECT_EQ(bodyOf(fetch("/clip.bin")), "abcdefghij");
  EXPECT_EQ(bodyOf(fetch("/clip.bin", {"--range", "-3"})), "hij");
  fs::remove(server.docroot / "clip.bin");
  EXPECT_NE(statusOf(fetch("/clip.bin")).find(" 404 "), std::string::npos);
}

// A matching If-Range date lets the range through ("01"). A different one means the client's part
// belongs to another version, so the range is dropped and all 10 bytes come back.
TEST_F(StaticFiles, IfRangeForAnotherVersionGetsTheWholeFile) {
  std::string lastModified = headerOf(fetch("/clip.bin"), "Last-Modified");
  EXPECT_EQ(bodyOf(fetch("/clip.bin", {"--range", "0-1", "--header", "If-Range: " + lastModified})), "01");
  EXPECT_EQ(bodyOf(fetch("/clip.bin", {"--range", "0-1", "--header", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"})),
            "0123456789");
}

// For a static file the date in 2100 would give 304 and the range would cut the body to two bytes.
// A compiled page and a 404 must show neither effect.
TEST_F(StaticFiles, PagesAndFixedAnswersIgnoreTheNewHeaders) {
  std::string compiled = fetch("/pages/a%20b.kvx", {"--location", "--range", "0-1", "--header",
                                                    "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"});
  // With --location and --include curl prints the head of every redirect as well; the last status
  // line starts the final answer.
  std::string page = compiled.substr(compiled.rfind("HTTP/1.0"));
  EXPECT_EQ(statusOf(page), "HTTP/1.0 200 OK");
  EXPECT_EQ(headerOf(page, "Last-Modified"), "");
  EXPECT_EQ(headerOf(page, "Content-Range"), "");
  // The page sees the URL path as it was sent.
  EXPECT_EQ(bodyOf(page), "/pages/a%20b.kvx");

  std::string missing = fetch("/no%20such.txt", {"--header", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"});
  EXPECT_EQ(statusOf(missing), "HTTP/1.0 404 Not Found");
  EXPECT_NE(bodyOf(missing).find("The requested URL /no%20such.txt was not found"), std::string::npos);
}

// Hex digits work in either case, and ordinary letters may be escaped too: %75 is "u", so
// /s%75b/a.txt is sub/a.txt.
TEST_F(StaticFiles, EncodedNamesAreServed) {
  EXPECT_EQ(bodyOf(fetch("/my%20photo.txt")), "blank in the name");
  EXPECT_EQ(bodyOf(fetch("/%C3%BC.txt")), "umlaut");
  EXPECT_EQ(bodyOf(fetch("/%c3%bc.txt")), "umlaut");
  EXPECT_EQ(bodyOf(fetch("/s%75b/a.txt")), "in sub");
  // A "%" that starts no escape stays as it is.
  server.writeFile("100%.txt", "percent");
  EXPECT_EQ(bodyOf(fetch("/100%.txt")), "percent");
}

// A segment that decodes to ".." gets 403, even in /sub/%2e%2e, which would stay inside the root.
// An encoded slash or zero byte gets 404: %2f does not separate directories, and %00 does not cut
// clip.bin%00.txt down to clip.bin.
TEST_F(StaticFiles, EncodedEscapesStayRefused) {
  struct Case {
    const char *path;
    const char *status;
  } cases[] = {
      {"/%2e%2e/secret.txt", "HTTP/1.0 403 Forbidden"},
      {"/%2E%2E/secret.txt", "HTTP/1.0 403 Forbidden"},
      {"/.%2e/secret.txt", "HTTP/1.0 403 Forbidden"},
      {"/sub/%2e./../secret.txt", "HTTP/1.0 403 Forbidden"},
      {"/sub/%2e%2e", "HTTP/1.0 403 Forbidden"},
      {"/sub%2fa.txt", "HTTP/1.0 404 Not Found"},
      {"/%2e%2e%2fsecret.txt", "HTTP/1.0 404 Not Found"},
      {"/..%2Fsecret.txt", "HTTP/1.0 404 Not Found"},
      {"/clip.bin%00.txt", "HTTP/1.0 404 Not Found"},
      {"/%00", "HTTP/1.0 404 Not Found"},
  };
  for (const auto &c : cases) {
    std::string response = fetch(c.path);
    EXPECT_EQ(statusOf(response), c.status) << c.path;
    // Checked apart from the status, so the file's text may not appear under any answer.
    EXPECT_EQ(response.find("outside the root"), std::string::npos) << c.path;
  }
}

// Calls parseRange directly, for values that are awkward to send through curl. A malformed value,
// a reversed range or a number too large for 64 bits counts as no range at all. A well-formed
// range with no byte to give, such as "-0" or any start in an empty file, is unsatisfiable.
TEST(RangeHeader, FormsAndMalformedValues) {
  using Kind = RangeRequest::Kind;
  struct Case {
    const char *header;
    off_t size;
    Kind kind;
    off_t first, last;
  } cases[] = {
      {"bytes=0-", 10, Kind::Part, 0, 9},      {"bytes=3-3", 10, Kind::Part, 3, 3},
      {"bytes=-10", 10, Kind::Part, 0, 9},     {"bytes=-0", 10, Kind::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0}, {"bytes=5-2", 10, Kind::WholeFile, 0, 9},
      {"items=0-1", 10, Kind::WholeFile, 0, 9}, {"bytes=abc", 10, Kind::WholeFile, 0, 9},
      {"bytes=1-x", 10, Kind::WholeFile, 0, 9}, {"bytes=-", 10, Kind::WholeFile, 0, 9},
      {"bytes=--1", 10, Kind::WholeFile, 0, 9}, {"bytes=99999999999999999999-", 10, Kind::WholeFile, 0, 9},
  };
  for (const auto &c : cases) {
    RangeRequest request = parseRange(c.header, c.size);
    EXPECT_EQ(request.kind, c.kind) << c.header;
    // The range has no meaning when nothing can be sent, so the zeros in those rows are not
    // compared.
    if (c.kind != Kind::Unsatisfiable) {
      EXPECT_EQ(request.range.first, c.first) << c.header;
      EXPECT_EQ(request.range.last, c.last) << c.header;
    }
  }
}

TEST(HttpDate, ReadsWhatTheServerWrites) {
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate(httpDate(1700000000)), 1700000000);
  // Refused are an empty text, a missing zone, an unknown month, trailing text and the older form
  // with dashes and a two-digit year.
  for (const char *bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sunday, 06-Nov-94 08:49:37 GMT"})
    EXPECT_FALSE(parseHttpDate(bad)) << bad;
}

} // namespace
