// korvexd behind a real Apache 2.4 (mod_proxy_fcgi) running the site file of
// deploy/, over a unix socket and over TCP. Apache names a page after the
// backend it sends to ("proxy:fcgi://..."), sends HEAD as it came, and keeps
// its client's connection open unless the answer says otherwise.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "control/child_process.h"
#include "control/control_support.h"
#include "korvexd/deployed_apache.h"

namespace fs = std::filesystem;

namespace {

class ApacheSite : public ::testing::Test {
protected:
  TempDirectory work;
  fs::path site = work.path / "site", socket = work.path / "korvexd.sock";
  std::unique_ptr<ChildProcess> korvexd;
  DeployedApache apache;
  fs::path apacheFiles; // a directory of its own for each start

  void SetUp() override {
    // Apache's child runs as www-data: it must reach the site and the socket.
    fs::permissions(work.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    writeFile(site / "hello.kvx", "hello <? ff.name>");
    writeFile(site / "file.txt", "served by Apache");
    writeFile(site / "secret.kvc", "icode");
    writeFile(site / "empty.kvx", "<def Head><inherit><def _Init><? http_empty_document()></def></def><Head>");
    writeFile(work.path / "home" / "korvex.ini", "");
  }
  void TearDown() override { stop(); }
  // korvexd on a unix socket or on TCP, Apache in front of it.
  void start(bool tcp) {
    std::string listen = tcp ? "127.0.0.1:" + std::to_string(freePort()) : "unix:" + socket.string();
    korvexd = std::make_unique<ChildProcess>(
        (binDirectory() / "korvexd").string(),
        std::vector<std::string>{"--home", (work.path / "home").string(), "--docroot", site.string(), "--listen",
                                 listen, "--workers", "2"});
    ASSERT_EQ(korvexd->readLine(), "listening on " + listen) << korvexd->errorText();
    if (!tcp) fs::permissions(socket, fs::perms::all);
    std::string handler = tcp ? "proxy:fcgi://" + listen : "proxy:unix:" + socket.string() + "|fcgi://localhost";
    apacheFiles = work.path / (tcp ? "apache-tcp" : "apache-unix");
    apache = startDeployedApache(apacheFiles, site, handler);
    ASSERT_FALSE(portIsFree(apache.port)) << apache.process->errorText() << diagnosis();
  }
  void stop() {
    stopDeployedApache(apache);
    if (korvexd) {
      korvexd->signal(SIGINT);
      korvexd->wait();
    }
    korvexd.reset();
  }
  std::string diagnosis() {
    if (korvexd) korvexd->collect(100);
    return "\nkorvexd: " + (korvexd ? korvexd->errorText() : "") +
           "\nApache: " + readFile(apacheFiles / "error.log");
  }
  std::string get(const std::string &path) { return httpGet(apache.port, path); }
  // A page's answer after its compile redirect.
  std::string page(const std::string &path) {
    std::string first = get(path);
    return first.starts_with("HTTP/1.1 302") ? get(path + (path.find('?') == std::string::npos ? "?" : "&")) : first;
  }
};

TEST_F(ApacheSite, PagesHeadsAndKeptClientConnectionsOverEitherSocket) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "over TCP" : "over a unix socket");
    start(tcp);
    EXPECT_EQ(responseBody(page("/hello.kvx?name=ann")), "hello ann") << diagnosis();
    EXPECT_EQ(responseBody(get("/file.txt")), "served by Apache");
    EXPECT_TRUE(get("/secret.kvc").starts_with("HTTP/1.1 403")) << get("/secret.kvc");
    EXPECT_TRUE(get("/none.kvx").starts_with("HTTP/1.1 404")) << get("/none.kvx");
    // Its head begins with an HTTP/1.1 status line, which Apache reads only
    // as CGI's Status field.
    EXPECT_TRUE(page("/empty.kvx").starts_with("HTTP/1.1 200 OK\r\n")) << page("/empty.kvx") << diagnosis();

    std::string head = httpExchange(apache.port, "HEAD /hello.kvx?name=ann HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head << diagnosis();
    EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << head;

    // The first answer leaves the connection open for the second request.
    std::string both = httpExchange(apache.port, "GET /hello.kvx?name=one HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                                 "GET /hello.kvx?name=two HTTP/1.1\r\nHost: localhost\r\n"
                                                 "Connection: close\r\n\r\n");
    std::string first = both.substr(0, both.find("hello one"));
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << both;
    EXPECT_EQ(first.find("\r\nConnection: close\r\n"), std::string::npos) << both;
    EXPECT_NE(both.find("hello two"), std::string::npos) << both << diagnosis();
    stop();
  }
}

} // namespace
