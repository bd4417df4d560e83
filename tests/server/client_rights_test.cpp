// Who may store files and read the server's own files, over real sockets from
// several loopback addresses: 127.0.0.1 is the developer's (debugip),
// 127.0.0.2 and 127.0.0.3 are visitors.
#include <gtest/gtest.h>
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
      if (!file.empty()) EXPECT_EQ(answer, missingFileAnswer(visitor, url)) << visitor << " " << url;
      EXPECT_EQ(answer.find("visitorsecret"), std::string::npos) << visitor << " " << url;
    }
    // The debug window's error file through its development request.
    EXPECT_TRUE(get(visitor, "/err.kvx?$debug=em&$id=123").starts_with("HTTP/1.0 404 Not Found\r\n"));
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
