// The README's session pages, run as written: the pages are taken from the
// README (an indented block is the file that the paragraph before it names
// last, `name.kvx`), so the two cannot drift.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "docs/doc_sources.h"
#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

// The pages of the README's section `heading`, by file name.
std::map<std::string, std::string> readmePages(const std::string &heading) {
  std::istringstream readme(readText(fs::path(KORVEX_DOCS_DIR) / ".." / "README.md"));
  const std::regex pageName("`([A-Za-z0-9_]+\\.kvx)`");
  std::map<std::string, std::string> pages;
  std::string paragraph, name;
  bool inSection = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("## ")) inSection = line == heading;
    if (!inSection) continue;
    if (line.starts_with("    ")) {
      if (!name.empty()) pages[name] += line.substr(4) + "\n";
      paragraph.clear();
    } else if (line.empty()) {
      if (!paragraph.empty()) {
        name.clear();
        for (std::sregex_iterator it(paragraph.begin(), paragraph.end(), pageName), end; it != end; ++it)
          name = (*it)[1];
      }
    } else {
      paragraph += line + "\n";
    }
  }
  return pages;
}

class ReadmeSessions : public ::testing::Test {
protected:
  TestServer server;
  void SetUp() override {
    server.writeGlobalIni("errorlog=" + (server.root / "error.log").string() + "\nsessiondir=" +
                          server.root.string() + "\ndebugip=127.0.0.1\ninclude=" + server.docroot.string() + "\n");
    ASSERT_TRUE(server.start());
  }
  std::string get(const std::string &url, const std::string &cookie = "") {
    std::string head = cookie.empty() ? "" : "Cookie: " + cookie + "\r\n";
    return roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n" + head + "\r\n");
  }
  // The first request of a page compiles it and redirects to the page.
  void compile(const std::string &url) {
    std::string first = get(url);
    ASSERT_EQ(headerOf(first, "Location").substr(0, url.size()), url) << first;
  }
  // The visitor's key from the cookie the answer sets.
  static std::string visitorCookie(const std::string &response) {
    std::string field = headerOf(response, "Set-cookie");
    return field.substr(0, field.find(';'));
  }
};

TEST_F(ReadmeSessions, TheCounterCountsAndForgetStartsAgain) {
  std::map<std::string, std::string> pages = readmePages("## Sessions");
  ASSERT_EQ(pages.size(), 3u) << "sitehead.kvx, counter.kvx and forget.kvx";
  for (const auto &[name, text] : pages) server.writeFile(name, text);
  compile("/counter.kvx");
  compile("/forget.kvx");

  std::string first = get("/counter.kvx");
  std::string cookie = visitorCookie(first);
  ASSERT_TRUE(std::regex_match(cookie, std::regex("visitor=[0-9a-f]{32}"))) << first;
  EXPECT_NE(bodyOf(first).find("Visit number 1."), std::string::npos) << first;
  for (const char *count : {"2", "3"}) {
    std::string again = get("/counter.kvx", cookie);
    EXPECT_NE(bodyOf(again).find(std::string("Visit number ") + count + "."), std::string::npos) << again;
    EXPECT_EQ(headerOf(again, "Set-cookie"), "") << again;
  }

  std::string forget = get("/forget.kvx", cookie);
  EXPECT_EQ(forget.substr(0, forget.find("\r\n")), "HTTP/1.0 302 Found") << forget;
  EXPECT_EQ(headerOf(forget, "Location"), "/counter.kvx");
  EXPECT_EQ(headerOf(forget, "Set-cookie"), "visitor=; Path=/; Max-Age=0");
  std::string anew = get("/counter.kvx");
  EXPECT_NE(bodyOf(anew).find("Visit number 1."), std::string::npos) << anew;
  EXPECT_NE(visitorCookie(anew), cookie);

  std::ifstream log(server.root / "error.log");
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find("has no effect"), std::string::npos) << logged;
}

} // namespace
