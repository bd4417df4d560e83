// Who may store files and read the server's own files, over real sockets from
// several loopback addresses: 127.0.0.1 is the developer's (debugip),
// 127.0.0.2 and 127.0.0.3 are visitors. The developer's requests that store
// files or reach development pages are answered only when they name this
// server and come from its own pages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "core/tickets.h"
#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kDeveloper = "127.0.0.1";
constexpr const char *kVisitors[] = {"127.0.0.2", "127.0.0.3"};
constexpr char kSecret[] = "s3cret";

std::string debugCookie(std::string_view secret) {
  std::string stamp = std::to_string(std::time(nullptr));
  return "Cookie: debug=" + signTicket(stamp + "debug=on", secret, TicketUse::DebugCookie) + "\r\n";
}

class ClientRights : public ::testing::Test {
protected:
  TestServer server;

  void startWithDebugDirectory(const fs::path &directory) {
    fs::create_directories(directory);
    server.writeGlobalIni("debugip=127.0.0.1\nsecret=" + std::string(kSecret) + "\ndebugdir=" + directory.string() +
                          "\nerrorlog=" + (server.root / "error.log").string() + "\n");
    server.writeFile("err.kvx", "<? ff.password><? nothing>");
    server.writeFile("fine.kvx", "fine");
    ASSERT_TRUE(server.start());
  }

  std::string get(const char *client, const std::string &url, const std::string &headers = "") {
    return roundTripFrom(client, server.port, "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n");
  }
  // A page's answer after its compile redirect.
  std::string page(const char *client, const std::string &url, const std::string &headers = "") {
    std::string response = get(client, url, headers);
    return response.starts_with("HTTP/1.0 302") ? get(client, url, headers) : response;
  }
  std::string put(const char *client, const std::string &url, const std::string &body) {
    return roundTripFrom(client, server.port,
                         "PUT " + url + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                             body);
  }

  // A visitor's failing request, whose debug file holds the visitor's input.
  std::string writeVisitorsDebugFile(const fs::path &directory) {
    page(kVisitors[0], "/err.kvx?password=visitorsecret");
    for (const auto &entry : fs::directory_iterator(directory))
      if (entry.path().filename().string().starts_with("korvexerr")) return entry.path().filename().string();
    return "";
  }

  // What a missing file in the same directory is answered, for this URL.
  std::string missingFileAnswer(const char *client, const std::string &url) {
    std::string directory = url.substr(0, url.rfind('/') + 1);
    std::string answer = get(client, directory + "no-such-file.kvx");
    std::string name = url.substr(directory.size());
    return answer.replace(answer.find("no-such-file.kvx"), std::string("no-such-file.kvx").size(), name);
  }
};

// The debug directory where "Show Details" needs it, and inside the
// document root.
struct Placement {
  const char *name;
  bool underSystemRoot;
};

class DebugDirectory : public ClientRights, public ::testing::WithParamInterface<Placement> {
protected:
  fs::path directory;
  std::string urlPrefix;

  void SetUp() override {
    directory = GetParam().underSystemRoot ? server.sysroot / "debug" : server.docroot / "dbg";
    urlPrefix = GetParam().underSystemRoot ? "/korvex2.0/debug/" : "/dbg/";
    startWithDebugDirectory(directory);
  }
};

TEST_P(DebugDirectory, OnlyAClientThatMayDebugReadsItsFiles) {
  std::string debugFile = writeVisitorsDebugFile(directory);
  ASSERT_FALSE(debugFile.empty());
  std::ofstream(directory / "korvexdbgwinerr123err.kvx") << "<h2>window</h2>";
  std::vector<std::string> files = {debugFile, "currenterror.kvx", "errlib.kvx", "korvexdbgwinerr123err.kvx",
                                    "korvex.ini", ""};
  for (const char *visitor : kVisitors) {
    for (const std::string &file : files) {
      std::string url = urlPrefix + file;
      std::string answer = get(visitor, url);
      EXPECT_TRUE(answer.starts_with("HTTP/1.0 404 Not Found\r\n")) << visitor << " " << url << "\n" << answer;
      if (!file.empty()) {
        EXPECT_EQ(answer, missingFileAnswer(visitor, url)) << visitor << " " << url;
      }
      EXPECT_EQ(answer.find("visitorsecret"), std::string::npos) << visitor << " " << url;
    }
  }
  // A visitor with a forged debug cookie is a visitor.
  std::string forged = get(kVisitors[0], urlPrefix + debugFile, debugCookie("guessed"));
  EXPECT_TRUE(forged.starts_with("HTTP/1.0 404 Not Found\r\n")) << forged;

  EXPECT_NE(page(kDeveloper, urlPrefix + debugFile).find("visitorsecret"), std::string::npos);
  EXPECT_NE(page(kVisitors[1], urlPrefix + debugFile, debugCookie(kSecret)).find("visitorsecret"), std::string::npos);
  for (const char *file : {"currenterror.kvx", "errlib.kvx"})
    EXPECT_FALSE(page(kDeveloper, urlPrefix + file).starts_with("HTTP/1.0 404")) << file;
  EXPECT_NE(page(kDeveloper, urlPrefix + "korvexdbgwinerr123err.kvx").find("<h2>window</h2>"), std::string::npos);
  EXPECT_EQ(bodyOf(get(kDeveloper, "/err.kvx?$debug=em&$id=123")), "<h2>window</h2>");
  // For a visitor the page runs, as it does for the same request without
  // $debug.
  for (const char *visitor : kVisitors) {
    std::string window = page(visitor, "/err.kvx?$debug=em&$id=123");
    EXPECT_NE(window.find("Sorry, a transient error occurred"), std::string::npos) << window;
    EXPECT_EQ(window.find("window"), std::string::npos) << window;
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, DebugDirectory,
                         ::testing::Values(Placement{"UnderTheSystemRoot", true}, Placement{"InTheDocumentRoot", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientRights, OnlyAClientThatMayDebugStoresFilesAndNeverTheServersOwn) {
  startWithDebugDirectory(server.root / "debug");
  for (const char *visitor : kVisitors) {
    for (const char *url : {"/new.kvx", "/korvex.ini", "/KORVEX.INI"}) {
      std::string answer = put(visitor, url, "<shell>id</shell>");
      EXPECT_TRUE(answer.starts_with("HTTP/1.0 403 Forbidden\r\n")) << url << answer;
      EXPECT_NE(answer.find("only by a client that may debug"), std::string::npos) << answer;
      EXPECT_FALSE(fs::exists(server.docroot / (url + 1))) << url;
    }
  }
  EXPECT_EQ(put(kDeveloper, "/new.kvx", "stored"), "HTTP/1.0 201 File created\r\n");
  EXPECT_EQ(server.readFile("new.kvx"), "stored");
  EXPECT_EQ(put(kVisitors[0], "/new.txt", "by cookie").substr(0, 24), "HTTP/1.0 403 Forbidden\r\n");

  server.writeFile("fine.kvc", "icode");
  struct Own {
    const char *url, *named;
  } own[] = {{"/korvex.ini", ".ini"}, {"/sub/Local.INI", ".ini"}, {"/fine.kvc", ".kvc"},
             {"/x.KVI", ".kvi"},      {"/.korvexeditperm", ".korvexeditperm"}};
  for (const Own &o : own) {
    std::string answer = put(kDeveloper, o.url, "secure=off\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.0 403 Forbidden\r\n")) << o.url << answer;
    EXPECT_NE(answer.find(std::string("You cannot store ") + o.named + " files on this server."), std::string::npos)
        << answer;
  }
  EXPECT_EQ(server.readFile("fine.kvc"), "icode");
  EXPECT_FALSE(fs::exists(server.docroot / "korvex.ini"));
  EXPECT_FALSE(fs::exists(server.docroot / "x.KVI"));
}

TEST_F(ClientRights, CompiledPagesAndEditPermissionsAreNeverSent) {
  startWithDebugDirectory(server.root / "debug");
  page(kDeveloper, "/fine.kvx");
  ASSERT_TRUE(fs::exists(server.docroot / "fine.kvc"));
  server.writeFile("part.kvi", "preprocessed");
  server.writeFile(".korvexeditperm", "/x 0 127.0.0.1 \n");
  struct Own {
    const char *url, *named;
  } own[] = {{"/fine.kvc", ".kvc"}, {"/FINE.KVC", ".kvc"}, {"/part.kvi", ".kvi"},
             {"/.korvexeditperm", ".korvexeditperm"}};
  for (const char *client : {kDeveloper, kVisitors[0], kVisitors[1]}) {
    for (const Own &o : own) {
      std::string answer = get(client, o.url);
      EXPECT_TRUE(answer.starts_with("HTTP/1.0 403 Forbidden\r\n")) << client << o.url << answer;
      EXPECT_NE(answer.find(std::string("You cannot browse ") + o.named + " files on this server."),
                std::string::npos)
          << answer;
      EXPECT_EQ(answer.find("icode"), std::string::npos);
    }
  }
}

// A PUT and the development requests, sent by the developer's browser: a
// page of another site must not send them, nor a page whose name the other
// site rebound to this server's address. Pages are served to any of them.
class OwnSite : public ClientRights {
protected:
  void SetUp() override {
    fs::path editor = server.root / "compedit";
    fs::create_directories(editor);
    std::ofstream(editor / "korvex.kvx") << "editor";
    server.writeGlobalIni("debugip=127.0.0.1\nallowedhosts=dev.example;Other.Example\ninclude=" +
                          server.docroot.string() + "\ncompeditdir=" + editor.string() + "\n");
    server.writeFile("fine.kvx", "fine");
    server.writeFile("part.kvx", "part");
    ASSERT_TRUE(server.start());
    send("GET /fine.kvx", ""); // compiled
  }
  std::string send(const std::string &head, const std::string &headers, const std::string &body = "") {
    return roundTripFrom(kDeveloper, server.port, head + " HTTP/1.0\r\n" + headers + "\r\n" + body);
  }
};

TEST_F(OwnSite, OnlyRequestsForThisServerFromItsOwnPagesStoreFilesAndReachDevelopmentPages) {
  constexpr char kHost[] = "does not name this server";
  constexpr char kSite[] = "for a page of another site";
  struct Case {
    std::string headers; // "PORT" stands for the server's port
    const char *refusal; // part of the 403's reason; null: answered
  } cases[] = {
      {"", nullptr}, // HTTP/1.0 without Host
      {"Host: localhost:PORT", nullptr},
      {"Host: LOCALHOST", nullptr},
      {"Host: 127.0.0.1:PORT", nullptr},
      {"Host: 127.9.9.9", nullptr},
      {"Host: [::1]:PORT", nullptr},
      {"Host: dev.example:PORT", nullptr}, // allowedhosts
      {"Host: other.example", nullptr},
      {"Host: attacker.example:PORT", kHost},
      {"Host: localhost.attacker.example", kHost},
      {"Host: 127.0.0.1.attacker.example", kHost},
      {"Host: 198.51.100.7:PORT", kHost}, // an address, not this server's
      {"Host: ", kHost},
      {"Sec-Fetch-Site: same-origin", nullptr},
      {"Sec-Fetch-Site: none", nullptr}, // typed, a bookmark
      {"Sec-Fetch-Site: cross-site", kSite},
      {"Sec-Fetch-Site: same-site", kSite}, // another port of this host
      {"Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT", nullptr},
      {"Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:1", kSite},
      {"Host: 127.0.0.1:PORT\r\nOrigin: http://localhost:PORT", kSite},
      {"Host: 127.0.0.1:PORT\r\nOrigin: http://attacker.example", kSite},
      {"Host: 127.0.0.1:PORT\r\nOrigin: null", kSite}, // a sandboxed frame, a local file
      {"Origin: http://localhost:PORT", nullptr},
  };
  const std::string developmentRequests[] = {"GET /fine.kvx?$debug=pp", "GET /fine.kvx?$debug=wy",
                                             "GET /fine.kvx?$debug=inc&inc=part.kvx", "GET /fine.kvx?$debug=em&$id=1",
                                             "GET /korvex.kvx"};
  for (Case &c : cases) {
    for (size_t at; (at = c.headers.find("PORT")) != std::string::npos;)
      c.headers.replace(at, 4, std::to_string(server.port));
    std::string headers = c.headers.empty() ? "" : c.headers + "\r\n";
    fs::remove(server.docroot / "stored.txt");
    std::string put = send("PUT /stored.txt", headers + "Content-Length: 6\r\n", "stored");
    std::vector<std::string> answers{put};
    for (const std::string &request : developmentRequests) answers.push_back(send(request, headers));
    for (const std::string &answer : answers) {
      if (c.refusal) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.0 403 Forbidden\r\n")) << c.headers << "\n" << answer;
        EXPECT_NE(answer.find(c.refusal), std::string::npos) << c.headers << "\n" << answer;
      } else {
        EXPECT_FALSE(answer.starts_with("HTTP/1.0 403")) << c.headers << "\n" << answer;
      }
    }
    EXPECT_EQ(fs::exists(server.docroot / "stored.txt"), c.refusal == nullptr) << c.headers;
    // The page itself is served whoever asks.
    std::string page = send("GET /fine.kvx", headers);
    EXPECT_EQ(bodyOf(page), "fine") << c.headers << "\n" << page;
  }
}

// This machine's first address that is not a loopback one; empty without.
std::string nonLoopbackAddress() {
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) return "";
  std::string found;
  for (ifaddrs *a = all; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(all);
  return found;
}

TEST(OwnHost, TheAddressTheServerListensOnNamesIt) {
  std::string address = nonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "no address but loopback";
  for (const char *bind : {address.c_str(), "0.0.0.0"}) {
    TestServer server;
    server.bindAddress = bind;
    server.writeGlobalIni("debugip=" + address + "\n");
    ASSERT_TRUE(server.start());
    auto put = [&](const std::string &host) {
      int s = connectFrom(nullptr, address.c_str(), server.port);
      std::string request = "PUT /stored.txt HTTP/1.0\r\nHost: " + host + "\r\nContent-Length: 1\r\n\r\nx";
      send(s, request.data(), request.size(), MSG_NOSIGNAL);
      shutdown(s, SHUT_WR);
      std::string answer = readAll(s);
      close(s);
      return answer;
    };
    EXPECT_TRUE(put(address + ":" + std::to_string(server.port)).starts_with("HTTP/1.0 201")) << bind;
    EXPECT_TRUE(put("198.51.100.7").starts_with("HTTP/1.0 403 Forbidden\r\n")) << bind;
    server.stop();
  }
}

TEST(Listener, BindsLoopbackUnlessOpenedWider) {
  TestServer loopback;
  ASSERT_TRUE(loopback.start());
  int other = connectFrom(nullptr, "127.0.0.2", loopback.port);
  EXPECT_LT(other, 0) << "a listener on 127.0.0.1 took a connection to 127.0.0.2";
  if (other >= 0) close(other);
  loopback.stop();

  TestServer everywhere;
  everywhere.bindAddress = "0.0.0.0";
  everywhere.writeFile("hello.txt", "hello");
  ASSERT_TRUE(everywhere.start());
  int s = connectFrom(nullptr, "127.0.0.2", everywhere.port);
  ASSERT_GE(s, 0);
  const char request[] = "GET /hello.txt HTTP/1.0\r\n\r\n";
  send(s, request, sizeof request - 1, MSG_NOSIGNAL);
  shutdown(s, SHUT_WR);
  EXPECT_EQ(bodyOf(readAll(s)), "hello");
  close(s);
  everywhere.stop();

  TestServer unusable;
  unusable.bindAddress = "localhost";
  EXPECT_FALSE(unusable.start());
}

} // namespace
