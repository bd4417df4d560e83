// The bundled example site, which the README's first command serves: every
// page compiles and runs without an error page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

TEST(ExampleSite, EveryPageRuns) {
  fs::path site = KORVEX_EXAMPLE_SITE;
  TestServer server;
  // A copy: compiled pages land beside their sources.
  fs::copy(site, server.docroot, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  server.writeGlobalIni("errorlog=" + (server.root / "error.log").string() + "\n");
  ASSERT_TRUE(server.start());
  int pages = 0;
  for (const auto &entry : fs::directory_iterator(server.docroot)) {
    if (entry.path().extension() != ".kvx") continue;
    ++pages;
    std::string url = "/" + entry.path().filename().string();
    std::string first = roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n\r\n");
    std::string response = roundTrip(server.port, "GET " + headerOf(first, "Location") + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.0 200 OK") << url << "\n" << response;
    std::string body = bodyOf(response);
    EXPECT_EQ(body.find("korvex Message"), std::string::npos) << url << "\n" << body;
    EXPECT_NE(body.find("</html>"), std::string::npos) << url << "\n" << body;
  }
  EXPECT_GT(pages, 0);
  EXPECT_FALSE(fs::exists(server.root / "error.log")) << server.readFile("../error.log");
}

} // namespace
