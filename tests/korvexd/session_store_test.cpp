// The form input of a POST kept in the session store of PostgreSQL
// (sessionstore=odbc) across the compile redirect: the korvexd that saved
// it is gone when the follow-up arrives, and another one answers it. The
// session directory does not exist, so nothing can have gone through files.
// It is replayed once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "control/child_process.h"
#include "control/control_support.h"
#include "korvexd/deployed_nginx.h"

namespace fs = std::filesystem;

namespace {

std::string headerValue(const std::string &response, const std::string &name) {
  std::size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

class SharedSessionStore : public ::testing::Test {
protected:
  TempDirectory work;
  fs::path site = work.path / "site", socket = work.path / "korvexd.sock";
  std::string pgSocket, schema = "kvxd_" + std::to_string(getpid());
  DeployedNginx nginx;
  unsigned short port = 0;

  void SetUp() override {
    const char *pg = std::getenv("KORVEX_PG_SOCKET");
    if (!pg || !*pg) GTEST_SKIP() << "PostgreSQL is not available (KORVEX_PG_SOCKET unset)";
    pgSocket = pg;
    fs::permissions(work.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    writeFile(site / "form.kvx", "posted <? default(ff.name, \"nothing\")> and <? default(ff.city, \"nothing\")>");
    writeFile(work.path / "home" / "korvex.ini",
              "sessionstore=odbc\nsessiondsn=kvx_store\nsessiondir=/nonexistent/korvex-sessions\n");
    writeFile(work.path / "home" / "odbc.ini",
              "[kvx_store]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so\nServername=" + pgSocket +
                  "\nPort=5432\nDatabase=korvex\nUsername=korvex\nCommLog=0\nConnSettings=CREATE SCHEMA IF NOT "
                  "EXISTS " + schema + "; SET search_path TO " + schema + "\n");
    startNginx();
  }
  void TearDown() override {
    stopDeployedNginx(nginx);
    if (!pgSocket.empty())
      std::system(("psql -q -h '" + pgSocket + "' -U korvex -d korvex -c 'DROP SCHEMA IF EXISTS " + schema +
                   " CASCADE' >/dev/null 2>&1").c_str());
  }
  std::unique_ptr<ChildProcess> startKorvexd() {
    auto korvexd = std::make_unique<ChildProcess>(
        (binDirectory() / "korvexd").string(),
        std::vector<std::string>{"--home", (work.path / "home").string(), "--docroot", site.string(), "--listen",
                                 "unix:" + socket.string(), "--workers", "1"});
    EXPECT_EQ(korvexd->readLine(), "listening on unix:" + socket.string()) << korvexd->errorText();
    fs::permissions(socket, fs::perms::all);
    return korvexd;
  }
  void startNginx() {
    nginx = startDeployedNginx(work.path / "nginx", site, socket);
    port = nginx.port;
    ASSERT_FALSE(portIsFree(port)) << nginx.process->errorText();
  }
};

TEST_F(SharedSessionStore, APostAcrossTheCompileRedirectIsAnsweredByAnotherKorvexd) {
  std::unique_ptr<ChildProcess> first = startKorvexd();
  std::string redirect = httpExchange(port, "POST /form.kvx HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                            "Content-Length: 20\r\n\r\nname=ann&city=Bergen");
  ASSERT_TRUE(redirect.starts_with("HTTP/1.1 302")) << redirect << first->errorText();
  std::string location = headerValue(redirect, "Location");
  ASSERT_NE(location.find("$korvexidx=ff_"), std::string::npos) << redirect;
  // The korvexd that compiled the page and saved the input stops, its
  // worker with it.
  first->signal(SIGINT);
  first->wait();
  first.reset();

  std::unique_ptr<ChildProcess> second = startKorvexd();
  std::string answer = httpGet(port, location.substr(location.find("/form.kvx")));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer << second->errorText();
  EXPECT_EQ(responseBody(answer), "posted ann and Bergen");
  // Once: a reload runs the page without the input.
  answer = httpGet(port, location.substr(location.find("/form.kvx")));
  EXPECT_EQ(responseBody(answer), "posted nothing and nothing") << answer << second->errorText();
  second->signal(SIGINT);
  second->wait();
}

} // namespace
