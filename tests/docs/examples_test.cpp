// Every example of the guide and the reference runs on a real server and
// prints what its page shows. An example is a ```kvx block followed by an
// ```output block; the page is requested once to compile it and then
// through the redirects, and its body must equal the output shown (trailing
// blanks aside). Attributes of {.kvx ...} fences: query (the URL's query),
// post (a form body), cookie (a Cookie header), cookies=keep (the cookies
// earlier examples of the file were given are sent, as a browser does, and
// the ones this one is given kept), file=NAME (a file written beside the
// examples, not run); any other key=value is a line of the global
// korvex.ini for that example. The document root is the include path; the
// data source korvexdocs is a SQLite file of the run; a `mailservice` is
// that of a local SMTP server the test starts; a `lib` names a file beside
// the examples.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "docs/doc_sources.h"
#include "mail/smtp_peer.h"
#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kRequestAttributes = {"query", "post", "cookie", "cookies", "file"};

// Without the blank lines that definitions and <let>s leave around the output.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  return text.substr(first);
}

// What one file's examples share: the cookies a browser would keep, and the
// SMTP server, started for the first example that sends mail.
struct Visit {
  std::map<std::string, std::string> cookies;
  std::unique_ptr<SmtpPeer> peer;

  std::string cookieHeader(const FencedBlock &example) const {
    std::string value = example.attributes.contains("cookie") ? example.attributes.at("cookie") : "";
    if (example.attributes.contains("cookies"))
      for (const auto &[name, text] : cookies) value += (value.empty() ? "" : "; ") + name + "=" + text;
    return value.empty() ? "" : "Cookie: " + value + "\r\n";
  }
  void keepCookie(const FencedBlock &example, const std::string &response) {
    std::string set = headerOf(response, "Set-cookie");
    if (!example.attributes.contains("cookies") || set.empty()) return;
    set = set.substr(0, set.find(';'));
    cookies[set.substr(0, set.find('='))] = set.substr(set.find('=') + 1);
  }
  std::string mailService() {
    if (!peer) peer = std::make_unique<SmtpPeer>();
    return peer->service();
  }
};

// The example's data source, korvexdocs: a SQLite file of the run.
void writeDataSource(const TestServer &server) {
  std::filesystem::path ini = server.root / "odbc.ini";
  std::ofstream(ini) << "[korvexdocs]\nDriver=SQLite3\nDatabase=" << (server.root / "docs.db").string() << "\n";
  setenv("ODBCINI", ini.c_str(), 1);
}

std::string iniFor(const TestServer &server, const FencedBlock &example, Visit &visit) {
  // A failing example shows its message in the test's output.
  std::string ini = "debugip=127.0.0.1\nerrorlog=" + (server.root / "error.log").string() + "\nsessiondir=" + server.root.string() +
                    "\nshelltemp=" + server.root.string() + "\ninclude=" + server.docroot.string() + "\n";
  for (const auto &[key, value] : example.attributes)
    if (key == "mailservice") ini += key + "=" + visit.mailService() + "\n";
    else if (key == "lib") ini += key + "=" + (server.docroot / value).string() + "\n";
    else if (!kRequestAttributes.contains(key)) ini += key + "=" + value + "\n";
  return ini;
}

std::string request(const FencedBlock &example, const std::string &url, const std::string &head) {
  if (!example.attributes.contains("post")) return "GET " + url + " HTTP/1.0\r\n" + head + "\r\n";
  const std::string &body = example.attributes.at("post");
  return "POST " + url + " HTTP/1.0\r\n" + head + "Content-Type: application/x-www-form-urlencoded\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the page prints once it is compiled: redirects are followed (the
// first one is the compilation's, later ones the page's own).
std::string run(TestServer &server, const FencedBlock &example, const std::string &page, Visit &visit) {
  server.writeGlobalIni(iniFor(server, example, visit));
  server.writeFile(page, example.text);
  std::string url = "/" + page;
  if (example.attributes.contains("query")) url += "?" + example.attributes.at("query");
  std::string response = roundTrip(server.port, request(example, url, visit.cookieHeader(example)));
  visit.keepCookie(example, response);
  for (int hops = 0; hops < 5; ++hops) {
    std::string location = headerOf(response, "Location");
    if (location.empty()) break;
    response = roundTrip(server.port, "GET " + location + " HTTP/1.0\r\n" + visit.cookieHeader(example) + "\r\n");
    visit.keepCookie(example, response);
  }
  return bodyOf(response);
}

class DocExamples : public testing::TestWithParam<fs::path> {};

TEST_P(DocExamples, PrintWhatTheyShow) {
  const fs::path &source = GetParam();
  std::vector<FencedBlock> blocks = fencedBlocks(readText(source));
  TestServer server;
  writeDataSource(server);
  ASSERT_TRUE(server.start());
  Visit visit;
  int number = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const FencedBlock &block = blocks[i];
    if (block.kind != "kvx") continue;
    std::string where = source.string() + ":" + std::to_string(block.line);
    if (block.attributes.contains("file")) {
      server.writeFile(block.attributes.at("file"), block.text);
      continue;
    }
    if (i + 1 == blocks.size() || blocks[i + 1].kind != "output") {
      ADD_FAILURE() << where << ": a kvx example without an output block after it";
      continue;
    }
    std::string page = "example" + std::to_string(++number) + ".kvx";
    EXPECT_EQ(trimmed(run(server, block, page, visit)), trimmed(blocks[i + 1].text)) << where;
  }
}

std::string testName(const testing::TestParamInfo<fs::path> &info) {
  std::string name = info.param.parent_path().filename().string() + "_" + info.param.stem().string();
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Docs, DocExamples, testing::ValuesIn(docSources()), testName);

} // namespace
