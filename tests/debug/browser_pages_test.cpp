// The development pages in a real browser through a real listener: headless
// Chromium renders the syntax-error page of a page with two errors, follows
// a link of the source display from a call to its definition in an included
// file, and renders a debug file through errlib.kvx; a link that puts a
// script into a development page, a page of another port and a page under a
// rebound name cannot store files or reach the development pages. Skipped
// where Chromium is not installed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

constexpr char kBrowser[] = "/usr/bin/chromium";

// Opens the display of main.kvx in a frame, clicks the link of the call of
// greet, and reports what the frame shows then.
constexpr char kFollowPage[] = R"(<!DOCTYPE html>
<html><body>
<p id="result">waiting</p>
<iframe id="view" src="/main.kvx?$debug=pp"></iframe>
<script>
const view = document.getElementById('view');
let step = 0;
view.addEventListener('load', () => {
  const doc = view.contentDocument;
  if (step++ === 0) {
    const link = [...doc.querySelectorAll('a')].find(a => (a.getAttribute('href') || '').endsWith('#UTgreet'));
    if (!link) { document.getElementById('result').textContent = 'no link'; return; }
    link.click();
    return;
  }
  const target = doc.getElementsByName('UTgreet')[0];
  document.getElementById('result').textContent =
      'followed to ' + doc.querySelector('h2').textContent.trim() + ' at ' + (target ? target.textContent : 'nothing');
});
</script>
</body></html>
)";

// Every byte but letters and digits as %XX, so the browser sends the text
// as it stands.
std::string percentEncoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    }
  }
  return out;
}

// Another site on a port of its own: every request gets the same page.
class OtherSite {
public:
  explicit OtherSite(std::string page) : page_(std::move(page)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr *>(&address), length);
    listen(listener_, 16);
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OtherSite() {
    stopping_ = true;
    thread_.join();
    close(listener_);
  }
  unsigned short port = 0;

private:
  void serve() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      timeval wait{1, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string head;
      char buffer[4096];
      ssize_t n;
      while (head.find("\r\n\r\n") == std::string::npos && (n = recv(client, buffer, sizeof buffer, 0)) > 0)
        head.append(buffer, n);
      std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(page_.size()) + "\r\n\r\n" + page_;
      send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(client);
    }
  }
  std::string page_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class BrowserPages : public ::testing::Test {
protected:
  TestServer server;

  void SetUp() override {
    if (!fs::exists(kBrowser)) GTEST_SKIP() << "no " << kBrowser;
    fs::create_directories(server.sysroot / "debug");
    server.writeGlobalIni("debugip=localhost\ninclude=" + server.docroot.string() + "\ndebugdir=" +
                          (server.sysroot / "debug").string() + "\n");
    ASSERT_TRUE(server.start());
  }
  // The page as Chromium renders it, after its scripts ran. A URL without
  // a host is the development server's.
  std::string dom(const std::string &url, const std::vector<std::string> &options = {}) {
    std::vector<std::string> arguments{"--headless", "--no-sandbox", "--disable-gpu",
                                       "--user-data-dir=" + (server.root / "browser").string(),
                                       "--virtual-time-budget=5000", "--dump-dom"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(url.starts_with("/") ? "http://127.0.0.1:" + std::to_string(server.port) + url : url);
    return runCommand(kBrowser, arguments).output;
  }
  bool logged(const std::string &status, const std::string &request) const {
    for (const std::string &line : server.accessLog())
      if (line.find("[" + status) != std::string::npos && line.find("] " + request + " ") != std::string::npos)
        return true;
    return false;
  }
};

// The developer opens a link that names a script as the file to display:
// the error page shows the name as text, and the script never runs.
TEST_F(BrowserPages, ALinkWithAScriptStoresNothing) {
  server.writeFile("fine.kvx", "fine");
  const std::string script = "<script>fetch('/owned.kvx', {method: 'PUT', body: 'owned'})"
                             ".then(r => document.body.append('stored ' + r.status))</script>";
  std::string page = dom("/fine.kvx?$debug=pp&$file=" + percentEncoded(script));
  EXPECT_NE(page.find("&lt;script&gt;fetch("), std::string::npos) << page;
  EXPECT_EQ(page.find("stored 2"), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(server.docroot / "owned.kvx"));
}

// A page of another port (another origin) tries to store a file and to
// reach the development pages of the developer's server.
TEST_F(BrowserPages, APageOfAnotherPortIsRefused) {
  server.writeFile("fine.kvx", "fine");
  server.writeFile("part.kvx", "part");
  const std::string developer = "http://127.0.0.1:" + std::to_string(server.port);
  OtherSite other("<!DOCTYPE html><html><body><p id=\"put\">waiting</p>\n<script>\n"
                  "fetch('" + developer + "/owned.kvx', {method: 'PUT', body: 'owned'})\n"
                  "    .then(r => 'answered ' + r.status, () => 'failed')\n"
                  "    .then(t => { document.getElementById('put').textContent = t; });\n"
                  "fetch('" + developer + "/fine.kvx', {method: 'POST', mode: 'no-cors', "
                  "headers: {'Content-Type': 'application/x-www-form-urlencoded'}, body: '$debug=inc&inc=part.kvx'});\n"
                  "</script>\n<iframe src=\"" + developer + "/fine.kvx?$debug=pp\"></iframe></body></html>\n");
  std::string page = dom("http://127.0.0.1:" + std::to_string(other.port) + "/");
  EXPECT_EQ(page.find("<p id=\"put\">answered 2"), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(server.docroot / "owned.kvx"));
  EXPECT_FALSE(fs::exists(server.docroot / "part.kvi"));
  EXPECT_TRUE(logged("403", "POST /fine.kvx")) << ::testing::PrintToString(server.accessLog());
  EXPECT_TRUE(logged("403", "GET /fine.kvx")) << ::testing::PrintToString(server.accessLog());
}

// A page of another site whose name now leads to this server (DNS
// rebinding) sends its requests with that name in Host.
TEST_F(BrowserPages, APageUnderAReboundNameIsRefused) {
  server.writeFile("rebound.html",
                   "<!DOCTYPE html><html><body><p id=\"put\">waiting</p>\n<script>\n"
                   "fetch('/owned.kvx', {method: 'PUT', body: 'owned'})\n"
                   "    .then(r => { document.getElementById('put').textContent = 'answered ' + r.status; });\n"
                   "</script></body></html>\n");
  std::string page = dom("http://attacker.example:" + std::to_string(server.port) + "/rebound.html",
                         {"--host-resolver-rules=MAP attacker.example 127.0.0.1"});
  EXPECT_NE(page.find("<p id=\"put\">answered 403</p>"), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(server.docroot / "owned.kvx"));
}

TEST_F(BrowserPages, SyntaxErrorPageShowsBothFiles) {
  server.writeFile("broken.kvx", "<html>\n<if x>one\n<include part.kvx>\n</html>\n");
  server.writeFile("part.kvx", "<? 1 + >\n");
  std::string page = dom("/broken.kvx");
  EXPECT_NE(page.find("<h1> k<i>or</i>vex Syntax Errors Found</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h2> File: " + (server.docroot / "broken.kvx").string() + " </h2>"), std::string::npos);
  EXPECT_NE(page.find("<h2> File: " + (server.docroot / "part.kvx").string() + " </h2>"), std::string::npos);
  EXPECT_NE(page.find("<a name=\"msg1\">"), std::string::npos) << page;
  EXPECT_NE(page.find("No More Error Messages"), std::string::npos) << page;
}

TEST_F(BrowserPages, ACallLeadsToItsDefinition) {
  server.writeFile("lib.kvx", "<def greet who>Hello <? who></def>\n");
  server.writeFile("main.kvx", "<include lib.kvx>\n<greet who=\"you\">\n");
  server.writeFile("follow.html", kFollowPage);
  std::string page = dom("/follow.html");
  EXPECT_NE(page.find("<p id=\"result\">followed to File: " + (server.docroot / "lib.kvx").string() + " at greet</p>"),
            std::string::npos)
      << page;
}

TEST_F(BrowserPages, DebugFileRendersThroughErrlib) {
  server.writeFile("fail.kvx", "<let gl.list = emptytuple><let gl.note = \"</pre><b>x\"><? nothing>");
  std::string first = roundTrip(server.port, "GET /fail.kvx HTTP/1.0\r\n\r\n");
  std::string failed = bodyOf(roundTrip(server.port, "GET " + headerOf(first, "Location") + " HTTP/1.0\r\n\r\n"));
  std::smatch url;
  ASSERT_TRUE(std::regex_search(failed, url, std::regex("href=\"(/korvex2.0/debug/korvexerr[0-9.]+kvx)\"")))
      << failed;
  std::string page = dom(url[1].str());
  EXPECT_NE(page.find("<div class=\"kvxhead\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<details class=\"kvxitem\" id=\"globvars\" open=\"\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<h2> Call Hierarchy </h2>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;/pre&gt;&lt;b&gt;x"), std::string::npos) << page;
}

} // namespace
