// The newcomer's tasks of the guide, followed on a real server with the
// guide's own pages: what one example request cannot show, a browser
// coming back with its cookie and a mail reaching the SMTP server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "docs/doc_sources.h"
#include "mail/smtp_peer.h"
#include "server/test_server.h"

namespace {

// The guide page's files written into the document root; its examples' pages.
std::vector<FencedBlock> installPage(const TestServer &server, const std::string &name) {
  std::vector<FencedBlock> pages;
  for (const FencedBlock &block : fencedBlocks(readText(std::string(KORVEX_DOCS_DIR) + "/guide/" + name))) {
    if (block.kind != "kvx") continue;
    if (block.attributes.contains("file")) server.writeFile(block.attributes.at("file"), block.text);
    else pages.push_back(block);
  }
  return pages;
}

// A request as a browser makes it: through the compile redirect, with its
// cookie (the server spells the field "Set-cookie").
std::string visit(const TestServer &server, const std::string &url, std::string &cookie,
                  const std::string &post = {}) {
  auto head = [&] { return cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n"; };
  std::string request = post.empty() ? "GET " + url + " HTTP/1.0\r\n" + head() + "\r\n"
                                     : "POST " + url + " HTTP/1.0\r\n" + head() +
                                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                           std::to_string(post.size()) + "\r\n\r\n" + post;
  std::string response = roundTrip(server.port, request);
  for (int hops = 0; hops < 3 && !headerOf(response, "Location").empty(); ++hops) {
    if (std::string set = headerOf(response, "Set-cookie"); !set.empty()) cookie = set.substr(0, set.find(';'));
    response = roundTrip(server.port, "GET " + headerOf(response, "Location") + " HTTP/1.0\r\n" + head() + "\r\n");
  }
  if (std::string set = headerOf(response, "Set-cookie"); !set.empty()) cookie = set.substr(0, set.find(';'));
  return bodyOf(response);
}

TEST(NewcomersTasks, TheSessionCounterCountsABrowsersVisits) {
  TestServer server;
  std::vector<FencedBlock> pages = installPage(server, "sessions.md");
  ASSERT_FALSE(pages.empty());
  server.writeFile("visits.kvx", pages.back().text);
  server.writeGlobalIni("debugip=127.0.0.1\nsessiondir=" + server.root.string() + "\ninclude=" + server.docroot.string() + "\n");
  ASSERT_TRUE(server.start());
  std::string browser, other;
  for (const char *count : {"1", "2", "3"}) {
    std::string page = visit(server, "/visits.kvx", browser);
    EXPECT_NE(page.find(std::string("Visit number ") + count + "."), std::string::npos) << count << "\n" << page;
  }
  EXPECT_EQ(browser.size(), std::string("visitor=").size() + 32) << browser;
  EXPECT_NE(visit(server, "/visits.kvx", other).find("Visit number 1."), std::string::npos);
  EXPECT_NE(other, browser);
  // A cookie naming no session is not taken as a key: a new one is given.
  std::string forged = "visitor=0123456789abcdef0123456789abcdef";
  EXPECT_NE(visit(server, "/visits.kvx", forged).find("Visit number 1."), std::string::npos);
  EXPECT_NE(forged, "visitor=0123456789abcdef0123456789abcdef");
}

TEST(NewcomersTasks, TheMailPageDeliversToTheLocalSmtpServer) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.running());
  TestServer server;
  std::vector<FencedBlock> pages = installPage(server, "mail.md");
  ASSERT_FALSE(pages.empty());
  server.writeFile("order.kvx", pages.front().text);
  server.writeGlobalIni("mailusemapi=off\nmailservice=" + peer.service() + "\n");
  ASSERT_TRUE(server.start());
  std::string cookie;
  EXPECT_NE(visit(server, "/order.kvx", cookie, "email=ann%40example.org").find("A confirmation went to ann@example.org."),
            std::string::npos);
  SmtpSession session = peer.session(1);
  EXPECT_NE(session.envelope.find("from shop@example.org\nto ann@example.org"), std::string::npos) << session.envelope;
  EXPECT_NE(session.wire.find("Subject: Your order"), std::string::npos) << session.wire;
  EXPECT_NE(session.wire.find("Thank you for your order."), std::string::npos) << session.wire;
}

} // namespace
