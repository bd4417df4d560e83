// Profiles of requests over real sockets: what a debug client's profiled
// request stores (its call tree, statements, includes, compiles, session
// opens), the panel its HTML answer gets and nobody else's does, and the
// profile pages that only debug clients reach.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "server/test_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kDeveloper[] = "127.0.0.1";
constexpr char kVisitor[] = "127.0.0.2";

// The page: nested defs, a class method, an include, two statements and
// the session. The source's lines are numbered for the tree's checks.
constexpr char kPage[] =
    "<html><body>\n"                                                           // 1
    "<include lib.kvx>\n"                                                      // 2
    "<def inner n><return n * 2></def>\n"                                      // 3
    "<def outer n><return inner(n) + inner(n + 1)></def>\n"                    // 4
    "<def Counter v><inherit><let this.v = v><def get><return this.v></def></def>\n" // 5
    "<let c = Counter(3)>\n"                                                   // 6
    "<? outer(1)>,<? outer(2)>,<? c.get()>,<? libdef()>\n"                     // 7
    "<dbupdate>CREATE TABLE IF NOT EXISTS notes (t VARCHAR(20))</dbupdate>\n"    // 8
    "<dbupdate>INSERT INTO notes (t) VALUES (<? \"x'y\" hstv>)</dbupdate>\n"   // 9
    "<dbquery q>SELECT t FROM notes<db row>[<? q.t>]</dbquery>\n"              // 10
    "<? _sessioniOpen(\"s\", \"k\")>\n"                                        // 11
    "</body></html>\n";

struct ProfiledSite {
  TestServer server;
  fs::path debugDir, profiles, sessions;

  explicit ProfiledSite(const std::string &moreOptions = "") {
    debugDir = server.root / "debug";
    profiles = debugDir / "korvex-profiles";
    sessions = server.root / "sessions";
    fs::create_directories(debugDir);
    fs::create_directories(sessions);
    fs::path odbc = server.root / "odbc.ini";
    std::ofstream(odbc) << "[kvxprofile]\nDriver=SQLite3\nDatabase=" << (server.root / "p.db").string() << "\n";
    setenv("ODBCINI", odbc.c_str(), 1);
    server.writeGlobalIni("debugip=" + std::string(kDeveloper) + "\ndebugdir=" + debugDir.string() +
                          "\nsessiondir=" + sessions.string() + "\ninclude=" + server.docroot.string() + "\ndatasource=kvxprofile\nwrite=1\ndbpool=1\n" +
                          "errorlog=" + (server.root / "error.log").string() + "\n" + moreOptions);
  }

  std::string get(const char *from, const std::string &url) {
    return roundTripFrom(from, server.port, "GET " + url + " HTTP/1.0\r\n\r\n");
  }
  // The page compiled (its first request redirects) and then asked for.
  std::string getCompiled(const char *from, const std::string &url) {
    std::string first = get(from, url);
    std::string location = headerOf(first, "Location");
    return location.empty() ? first : get(from, location);
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    if (!fs::exists(profiles)) return out;
    for (const auto &entry : fs::directory_iterator(profiles)) out.push_back(entry.path().stem().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  json newest() const {
    std::vector<std::string> all = ids();
    if (all.empty()) return json();
    std::ifstream in(profiles / (all.back() + ".json"));
    return json::parse(in);
  }
};

const json *child(const json &node, const std::string &name) {
  for (const json &c : node["children"])
    if (c["name"] == name) return &c;
  return nullptr;
}

// Holds the session file's lock from another process's point of view for
// a while, as a request still running with it would.
struct SessionHolder {
  int fd;
  std::thread releaser;
  SessionHolder(const fs::path &file, int milliseconds) : fd(open(file.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_len = 52;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    releaser = std::thread([this, milliseconds] {
      std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
      close(fd);
    });
  }
  ~SessionHolder() { releaser.join(); }
};

TEST(RequestProfile, ADebugClientsProfileHoldsTheTreeTheStatementsAndTheSession) {
  ProfiledSite site;
  ASSERT_TRUE(site.server.start());
  site.server.writeFile("lib.kvx", "<def libdef><return \"L\"></def>\n");
  site.server.writeFile("setup.kvx",
                        "<let se.n = 1><? _sessioniCreate(\"s\", \"k\")>");
  site.server.writeFile("page.kvx", kPage);
  site.getCompiled(kVisitor, "/setup.kvx");
  EXPECT_TRUE(site.ids().empty()) << "a visitor's requests are never profiled";

  // The compiling request is profiled too: it compiled the page.
  std::string first = site.get(kDeveloper, "/page.kvx?$debug=prof");
  json compiled = site.newest();
  ASSERT_FALSE(compiled.is_null()) << first;
  ASSERT_EQ(compiled["status"], 302) << first;
  EXPECT_EQ(compiled["status"], 302);
  ASSERT_EQ(compiled["compiles"].size(), 1u) << compiled.dump(1);
  EXPECT_EQ(compiled["compiles"][0]["file"], (site.server.docroot / "page.kvx").string());
  EXPECT_EQ(compiled["includes"].size(), 1u) << "the include read while compiling";

  std::string answer;
  {
    SessionHolder holder(site.sessions / "s", 300);
    answer = site.get(kDeveloper, headerOf(first, "Location"));
  }
  EXPECT_NE(bodyOf(answer).find("6,10,3,L"), std::string::npos) << answer;
  json p = site.newest();
  ASSERT_NE(p["id"], compiled["id"]);
  EXPECT_EQ(p["format"], "korvex-profile");
  EXPECT_EQ(p["path"], "/page.kvx") << "the query string is never stored";
  EXPECT_EQ(p["status"], 200);
  EXPECT_GT(p["output_bytes"].get<long>(), 10);
  EXPECT_GT(p["peak_memory_bytes"].get<long>(), 0);

  const json &root = p["calls"];
  EXPECT_EQ(root["kind"], "page");
  EXPECT_EQ(root["total_ns"], p["total_ns"]);
  const json *outer = child(root, "outer");
  ASSERT_NE(outer, nullptr) << root.dump(1);
  EXPECT_EQ((*outer)["kind"], "def");
  EXPECT_EQ((*outer)["count"], 2);
  EXPECT_EQ((*outer)["line"], 4);
  const json *inner = child(*outer, "inner");
  ASSERT_NE(inner, nullptr) << outer->dump(1);
  EXPECT_EQ((*inner)["count"], 4) << "every call of inner from outer";
  EXPECT_EQ(child(root, "inner"), nullptr) << "inner is called only from outer";
  EXPECT_EQ((*outer)["self_ns"].get<std::uint64_t>(),
            (*outer)["total_ns"].get<std::uint64_t>() - (*inner)["total_ns"].get<std::uint64_t>());
  const json *get = child(root, "Counter.get");
  ASSERT_NE(get, nullptr) << root.dump(1);
  EXPECT_EQ((*get)["kind"], "method");
  EXPECT_EQ((*get)["count"], 1);
  const json *libdef = child(root, "libdef");
  ASSERT_NE(libdef, nullptr);
  EXPECT_EQ((*libdef)["file"], (site.server.docroot / "lib.kvx").string());
  const json *open = child(root, "_sessioniOpen");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ((*open)["kind"], "builtin");
  EXPECT_EQ((*open)["file"], "");

  ASSERT_EQ(p["statements"].size(), 3u) << p.dump(1);
  const json &insert = p["statements"][1];
  EXPECT_EQ(insert["text"], "INSERT INTO notes (t) VALUES ('x''y')") << "the text as the page bound it";
  EXPECT_EQ(insert["rows"], 1);
  EXPECT_EQ(insert["line"], 9);
  EXPECT_EQ(insert["file"], (site.server.docroot / "page.kvx").string());
  EXPECT_EQ(insert["datasource"], "kvxprofile");
  const json &select = p["statements"][2];
  EXPECT_EQ(select["text"], "SELECT t FROM notes");
  EXPECT_EQ(select["rows"], 1);
  EXPECT_EQ(select["line"], 10);
  for (const json &s : p["statements"]) EXPECT_EQ(s["connection"], "new") << "the first connection of the site";

  ASSERT_EQ(p["sessions"].size(), 1u);
  EXPECT_EQ(p["sessions"][0]["name"], "s");
  EXPECT_GE(p["sessions"][0]["lock_wait_ns"].get<std::uint64_t>(), 200'000'000u) << "the lock was held 300 ms";
  EXPECT_GE(p["sessions"][0]["ns"], p["sessions"][0]["lock_wait_ns"]);

  // The next request takes the pooled connection.
  site.get(kDeveloper, "/page.kvx?$debug=prof&&");
  json again = site.newest();
  ASSERT_EQ(again["statements"].size(), 3u);
  for (const json &s : again["statements"]) EXPECT_EQ(s["connection"], "reused");
  EXPECT_EQ(again["statements"][2]["rows"], 2);

  struct stat st;
  ASSERT_EQ(stat((site.profiles / (again["id"].get<std::string>() + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "private, as the debug files";
}

TEST(RequestProfile, ThePanelIsForADebugClientsHtmlAnswersAlone) {
  ProfiledSite site("profile=1\n");
  ASSERT_TRUE(site.server.start());
  site.server.writeFile("page.kvx", "<html><body><p>x &lt; y</p></body></html>\n<!-- after -->\n");
  site.server.writeFile("nobody.kvx", "no body here");
  site.server.writeFile("data.kvx", "<def Json><inherit><def _Init><? http_content_type(\"application/json\")></def>"
                                    "</def><Json>{\"a\": \"</body>\"}");
  std::string visitor = site.getCompiled(kVisitor, "/page.kvx");
  EXPECT_EQ(bodyOf(visitor), "<html><body><p>x &lt; y</p></body></html>\n<!-- after -->\n");
  EXPECT_TRUE(site.ids().empty());

  std::string developer = site.get(kDeveloper, "/page.kvx");
  std::string body = bodyOf(developer);
  std::size_t panel = body.find("<div id=\"korvex-profile\"");
  ASSERT_NE(panel, std::string::npos) << developer;
  std::size_t end = body.find("</div>", panel) + 6;
  EXPECT_EQ(body.substr(end, 7), "</body>") << "before the last </body>";
  EXPECT_EQ(body.substr(0, panel) + body.substr(end), bodyOf(visitor)) << "the page's own bytes unchanged";
  json p = site.newest();
  EXPECT_NE(body.find("/page.kvx?$debug=profile&amp;$id=" + p["id"].get<std::string>()), std::string::npos) << body;
  EXPECT_EQ(p["output_bytes"], bodyOf(visitor).size()) << "without the panel";

  std::string plain = bodyOf(site.getCompiled(kDeveloper, "/nobody.kvx"));
  EXPECT_TRUE(plain.starts_with("no body here<div id=\"korvex-profile\"")) << "at the end without a </body>";

  std::string data = site.getCompiled(kDeveloper, "/data.kvx");
  EXPECT_EQ(headerOf(data, "Content-type"), "application/json") << data;
  EXPECT_EQ(bodyOf(data), "{\"a\": \"</body>\"}") << "never in an answer that is not HTML";
  EXPECT_EQ(site.newest()["content_type"], "application/json");

  std::string head = roundTripFrom(kDeveloper, site.server.port, "HEAD /page.kvx HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bodyOf(head), "");
}

TEST(RequestProfile, TheOptionIsOffByDefaultAndNeverProfilesAVisitor) {
  ProfiledSite site;
  ASSERT_TRUE(site.server.start());
  site.server.writeFile("page.kvx", "<html><body>page</body></html>");
  EXPECT_EQ(bodyOf(site.getCompiled(kDeveloper, "/page.kvx")), "<html><body>page</body></html>");
  EXPECT_EQ(bodyOf(site.get(kVisitor, "/page.kvx?$debug=prof")), "<html><body>page</body></html>");
  EXPECT_TRUE(site.ids().empty());
  EXPECT_NE(bodyOf(site.get(kDeveloper, "/page.kvx?$debug=prof")).find("korvex-profile"), std::string::npos);
  EXPECT_EQ(site.ids().size(), 1u);
}

TEST(RequestProfile, AnErrorStillStoresTheProfileWithItsCallsClosed) {
  ProfiledSite site;
  ASSERT_TRUE(site.server.start());
  site.server.writeFile("fails.kvx", "<def deep><? 1 / nosuchvar></def><def top><deep></def><top>");
  std::string answer = site.getCompiled(kDeveloper, "/fails.kvx?$debug=prof");
  json p = site.newest();
  ASSERT_FALSE(p.is_null()) << answer;
  const json *top = child(p["calls"], "top");
  ASSERT_NE(top, nullptr) << p.dump(1);
  const json *deep = child(*top, "deep");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ((*deep)["count"], 1);
  EXPECT_LE((*deep)["total_ns"], (*top)["total_ns"]);
  EXPECT_LE((*top)["total_ns"], p["total_ns"]);
}

TEST(RequestProfile, TheProfilePagesAreADebugClientsAlone) {
  ProfiledSite site;
  ASSERT_TRUE(site.server.start());
  site.server.writeFile("page.kvx", "<html><body>page</body></html>");
  site.getCompiled(kDeveloper, "/page.kvx?$debug=prof");
  ASSERT_EQ(site.ids().size(), 2u) << "the compiling request's and the page's";
  std::string id = site.ids().back();
  // The answer a missing file gets, as it would name this page.
  std::string missing = site.get(kVisitor, "/nowhere.kvx");
  ASSERT_TRUE(missing.starts_with("HTTP/1.0 404 ")) << missing;
  missing.replace(missing.find("/nowhere.kvx"), 12, "/page.kvx");

  for (const std::string &query : std::vector<std::string>{"$debug=profiles", "$debug=profile&$id=" + id,
                                                           "$debug=profile&$id=" + id + "&$format=json"}) {
    std::string refused = site.get(kVisitor, "/page.kvx?" + query);
    EXPECT_EQ(refused, missing) << query << ": the missing-file answer";
  }
  for (const std::string &query :
       std::vector<std::string>{"$debug=profile&$id=..%2F..%2Fetc%2Fpasswd", "$debug=profile&$id=nosuchid",
                                "$debug=profile&$id=" + id + "&$format=nosuchformat", "$debug=profile&$id="})
    EXPECT_EQ(site.get(kDeveloper, "/page.kvx?" + query), missing) << query;

  std::string list = site.get(kDeveloper, "/page.kvx?$debug=profiles");
  EXPECT_NE(bodyOf(list).find(id), std::string::npos) << list;
  std::string one = site.get(kDeveloper, "/page.kvx?$debug=profile&$id=" + id);
  EXPECT_NE(bodyOf(one).find(id), std::string::npos) << one;
  std::string download = site.get(kDeveloper, "/page.kvx?$debug=profile&$id=" + id + "&$format=json");
  EXPECT_EQ(headerOf(download, "Content-Disposition"), "attachment; filename=\"" + id + ".json\"");
  EXPECT_EQ(json::parse(bodyOf(download))["id"], id);
  EXPECT_EQ(headerOf(site.get(kDeveloper, "/page.kvx?$debug=profile&$id=" + id + "&$format=callgrind"),
                     "Content-Disposition"),
            "attachment; filename=\"callgrind.out." + id + "\"");
  EXPECT_EQ(site.ids().size(), 2u) << "the profile pages are not profiled themselves";
}

TEST(RequestProfile, TheNewest50AreKept) {
  ProfiledSite site("profile=1\n");
  ASSERT_TRUE(site.server.start());
  site.server.writeFile("page.kvx", "page");
  site.getCompiled(kDeveloper, "/page.kvx");
  std::vector<std::string> first = site.ids();
  for (int i = 0; i < 52; ++i) site.get(kDeveloper, "/page.kvx");
  std::vector<std::string> kept = site.ids();
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_LT(first.back(), kept.front()) << "the oldest went first";
  for (const auto &entry : fs::directory_iterator(site.profiles))
    EXPECT_EQ(entry.path().extension(), ".json") << "no temporary file stays";
}

} // namespace
