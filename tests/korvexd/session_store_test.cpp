// korvexd behind nginx on PostgreSQL: sessions and saved form input in the
// session store (sessionstore=odbc), pages on pooled connections. What the
// cluster writes to its log (scripts/postgres.sh keeps it beside the
// socket) is checked as well: ordinary work leaves no warning and no error
// there. Saved form input crosses the compile redirect to another korvexd
// and is replayed once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// The lines of `text` that hold every one of `parts`.
std::vector<std::string> linesWith(const std::string &text, const std::vector<std::string> &parts) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const std::string &part : parts) all = all && line.find(part) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

constexpr char kBackendPid[] = "<dbquery q>select pg_backend_pid() AS p<db row><? q.p></dbquery>";

class PostgresSite : public ::testing::Test {
protected:
  TempDirectory work;
  fs::path site = work.path / "site", socket = work.path / "korvexd.sock";
  std::string pgSocket, schema = "kvxd_" + std::to_string(getpid());
  std::uintmax_t logStart = 0;
  DeployedNginx nginx;
  unsigned short port = 0;

  void SetUp() override {
    const char *pg = std::getenv("KORVEX_PG_SOCKET");
    if (!pg || !*pg) GTEST_SKIP() << "PostgreSQL is not available (KORVEX_PG_SOCKET unset)";
    pgSocket = pg;
    ASSERT_TRUE(fs::exists(serverLog())) << serverLog() << ": scripts/postgres.sh keeps the server log there";
    logStart = fs::file_size(serverLog());
    // Made here once: connections that made it as they connect would race
    // on it.
    ASSERT_EQ(psql("CREATE SCHEMA " + schema), "");
    fs::permissions(work.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    writeFile(site / "form.kvx", "posted <? default(ff.name, \"nothing\")> and <? default(ff.city, \"nothing\")>");
    writeFile(work.path / "home" / "korvex.ini",
              "sessionstore=odbc\nsessiondsn=kvx_store\nsessiondir=/nonexistent/korvex-sessions\n"
              "datasource=kvx_pages\nwrite=1\nsecure=off\n");
    std::string source = "Driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so\nServername=" + pgSocket +
                         "\nPort=5432\nDatabase=korvex\nUsername=korvex\nCommLog=0\nConnSettings=SET search_path TO " +
                         schema + "\n";
    writeFile(work.path / "home" / "odbc.ini", "[kvx_store]\n" + source + "[kvx_pages]\n" + source);
    startNginx();
  }
  void TearDown() override {
    stopDeployedNginx(nginx);
    if (!pgSocket.empty()) psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  }
  fs::path serverLog() const { return fs::path(pgSocket) / "server.log"; }
  // What the cluster logged since the test began.
  std::string logged() const {
    std::ifstream in(serverLog());
    in.seekg(static_cast<std::streamoff>(logStart));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // One statement in the test's schema; what psql printed (rows, errors),
  // without the last line feed.
  std::string psql(const std::string &statement) const {
    std::string command = "psql -X -q -A -t -h '" + pgSocket + "' -U korvex -d korvex -c 'SET client_min_messages = " +
                          "warning' -c 'SET search_path TO " + schema + "' -c \"" + statement + "\" 2>&1";
    std::string output;
    if (FILE *pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
      pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  }
  std::unique_ptr<ChildProcess> startKorvexd(int workers = 1) {
    auto korvexd = std::make_unique<ChildProcess>(
        (binDirectory() / "korvexd").string(),
        std::vector<std::string>{"--home", (work.path / "home").string(), "--docroot", site.string(), "--listen",
                                 "unix:" + socket.string(), "--workers", std::to_string(workers)});
    EXPECT_EQ(korvexd->readLine(), "listening on unix:" + socket.string()) << korvexd->errorText();
    fs::permissions(socket, fs::perms::all);
    return korvexd;
  }
  static void stop(std::unique_ptr<ChildProcess> &korvexd) {
    korvexd->signal(SIGINT);
    korvexd->wait();
    korvexd.reset();
  }
  void startNginx() {
    nginx = startDeployedNginx(work.path / "nginx", site, socket);
    port = nginx.port;
    ASSERT_FALSE(portIsFree(port)) << nginx.process->errorText();
  }
  std::string get(const std::string &path) const { return httpGet(port, path); }
  // The answer of a page, compiled first when it has not been (the compile
  // answers with a redirect to the page).
  std::string page(const std::string &path) const {
    std::string answer = get(path);
    return answer.starts_with("HTTP/1.1 302") ? get(path) : answer;
  }
};

TEST_F(PostgresSite, APostAcrossTheCompileRedirectIsAnsweredByAnotherKorvexd) {
  std::unique_ptr<ChildProcess> first = startKorvexd();
  std::string redirect = httpExchange(port, "POST /form.kvx HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                            "Content-Length: 20\r\n\r\nname=ann&city=Bergen");
  ASSERT_TRUE(redirect.starts_with("HTTP/1.1 302")) << redirect << first->errorText();
  std::string location = headerValue(redirect, "Location");
  ASSERT_NE(location.find("$korvexidx=ff_"), std::string::npos) << redirect;
  // The korvexd that compiled the page and saved the input stops, its
  // worker with it.
  stop(first);

  std::unique_ptr<ChildProcess> second = startKorvexd();
  std::string answer = get(location.substr(location.find("/form.kvx")));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer << second->errorText();
  EXPECT_EQ(responseBody(answer), "posted ann and Bergen");
  // Once: a reload runs the page without the input.
  answer = get(location.substr(location.find("/form.kvx")));
  EXPECT_EQ(responseBody(answer), "posted nothing and nothing") << answer << second->errorText();
  stop(second);
}

// Pages with autocommit and pages that commit at their end share the one
// pooled connection of the worker. Clearing it for the next page rolls
// back no transaction that is not there: the server logs nothing for it.
TEST_F(PostgresSite, PooledPagesLeaveNothingInTheServerLog) {
  writeFile(site / "pid.kvx", kBackendPid);
  writeFile(site / "commit" / "korvex.ini", "autocommit=0\n");
  writeFile(site / "commit" / "pid.kvx", kBackendPid);
  std::unique_ptr<ChildProcess> korvexd = startKorvexd();
  std::string pid = responseBody(page("/pid.kvx"));
  ASSERT_FALSE(pid.empty()) << korvexd->errorText();
  page("/commit/pid.kvx");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(responseBody(get("/pid.kvx")), pid);
    EXPECT_EQ(responseBody(get("/commit/pid.kvx")), pid);
  }
  stop(korvexd);
  std::string log = logged();
  EXPECT_EQ(linesWith(log, {"[" + pid + "] WARNING"}), std::vector<std::string>{}) << log;
  EXPECT_EQ(linesWith(log, {"[" + pid + "] ERROR"}), std::vector<std::string>{}) << log;
}

// Workers that start together and meet a database without the session
// table make it between them without an error: the first request of each
// finds the store working, and the server logs no failed creation.
TEST_F(PostgresSite, WorkersStartingTogetherMakeTheSessionTableOnce) {
  writeFile(site / "read.kvx", "<? _sessioniRead(\"s\", \"k\")>");
  constexpr int kWorkers = 4, kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(psql("DROP TABLE IF EXISTS korvex_sessions"), "");
    std::unique_ptr<ChildProcess> korvexd = startKorvexd(kWorkers);
    // The compile redirects and leaves the store alone.
    if (round == 0) {
      ASSERT_TRUE(get("/read.kvx").starts_with("HTTP/1.1 302"));
    }
    std::vector<std::string> answers(2 * kWorkers);
    std::vector<std::thread> clients;
    for (std::string &answer : answers) clients.emplace_back([&] { answer = get("/read.kvx"); });
    for (std::thread &client : clients) client.join();
    for (const std::string &answer : answers) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer << korvexd->errorText();
      EXPECT_EQ(responseBody(answer), "false");
    }
    stop(korvexd);
  }
  std::string log = logged();
  EXPECT_EQ(linesWith(log, {"STATEMENT:", "korvex_sessions", "CREATE"}), std::vector<std::string>{}) << log;
}

// A request that waits for a session another request keeps open, and gives
// up, is answered 503: with the lock's text for a client that may debug,
// with the transient page for everybody else. The holders are not
// disturbed. (Each waits for a session of its own: a second waiter for one
// record waits behind the first.)
TEST_F(PostgresSite, ARequestThatGivesUpOnALockedSessionIsAnswered503) {
  fs::path release = work.path / "release";
  writeFile(work.path / "hold.sh", "touch " + (work.path / "held-").string() + "$1\nwhile [ ! -e " + release.string() +
                                       " ]; do sleep 0.05; done\n");
  writeFile(site / "create.kvx", "<let se.n = 1><? _sessioniCreate(ff.name, \"k\")>");
  writeFile(site / "hold.kvx", "<if _sessioniOpen(ff.name, \"k\")><shell>sh " + (work.path / "hold.sh").string() +
                                   " <? ff.name></shell>held <? se.n></if>");
  const std::string open = "before <? _sessioniOpen(ff.name, \"k\")> after";
  writeFile(site / "open.kvx", open);
  writeFile(site / "dev" / "korvex.ini", "debugip=127.0.0.1\n");
  writeFile(site / "dev" / "open.kvx", open);
  std::unique_ptr<ChildProcess> korvexd = startKorvexd(4);
  ASSERT_EQ(responseBody(page("/create.kvx?name=s")), "true") << korvexd->errorText();
  ASSERT_EQ(responseBody(page("/create.kvx?name=t")), "true");
  // Compiled before the holders begin.
  for (const char *path : {"/hold.kvx", "/open.kvx", "/dev/open.kvx"})
    ASSERT_TRUE(get(path).starts_with("HTTP/1.1 302")) << path;

  std::string holders[2], visitor, developer;
  std::thread holding[2];
  for (int i = 0; i < 2; ++i) {
    std::string name = i == 0 ? "s" : "t";
    holding[i] = std::thread([&, i, name] { holders[i] = get("/hold.kvx?name=" + name); });
    fs::path held = work.path / ("held-" + name);
    for (int wait = 0; wait < 500 && !fs::exists(held); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(held)) << korvexd->errorText();
  }
  std::thread visiting([&] { visitor = get("/open.kvx?name=s"); });
  std::thread developing([&] { developer = get("/dev/open.kvx?name=t"); });
  visiting.join();
  developing.join();
  writeFile(release, "");
  for (std::thread &h : holding) h.join();

  const std::string stillLocked = "lock: Locking violation. Returned when the _LK_LOCK or _LK_RLCK flag is "
                                  "specified and the file cannot be locked after 10 attempts.";
  EXPECT_TRUE(visitor.starts_with("HTTP/1.1 503")) << visitor;
  EXPECT_NE(visitor.find("<h2> Sorry, a transient error occurred while processing this page. "), std::string::npos)
      << visitor;
  EXPECT_EQ(visitor.find("Locking violation"), std::string::npos) << visitor;
  EXPECT_EQ(visitor.find("before"), std::string::npos) << "the page's output gave way to the answer: " << visitor;
  EXPECT_TRUE(developer.starts_with("HTTP/1.1 503")) << developer;
  EXPECT_NE(developer.find(stillLocked), std::string::npos) << developer;
  for (const std::string &holder : holders) {
    EXPECT_TRUE(holder.starts_with("HTTP/1.1 200")) << holder;
    EXPECT_EQ(responseBody(holder), "held 1");
  }
  stop(korvexd);
}

// The session is written before the page's commit, and the commit is the
// last step: a session store that fails leaves the page's work uncommitted,
// whether the store is a data source of its own ("apart") or the page's
// ("together", written in the page's transaction). There one commit carries
// both, so a commit that fails takes the session back as well; and the
// page's own lock wait is what it was.
TEST_F(PostgresSite, APageWhoseSessionCannotBeWrittenCommitsNothing) {
  ASSERT_EQ(psql("CREATE TABLE counter (n integer); INSERT INTO counter VALUES (0); "
                 "CREATE TABLE once (id integer UNIQUE DEFERRABLE INITIALLY DEFERRED); "
                 "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                 "'BEGIN RAISE EXCEPTION ''the session table refuses''; END'"),
            "");
  writeFile(site / "create.kvx", "<let se.n = 1><? _sessioniCreate(\"s\", \"k\")>");
  writeFile(site / "read.kvx", "<? _sessioniRead(\"s\", \"k\")> <? se.n>");
  const std::string bump = "<if _sessioniOpen(\"s\", \"k\")><let c = _sessioniClose(\"k\")><let se.n = se.n + 1></if>"
                           "<dbupdate>UPDATE counter SET n = n + 1</dbupdate><if default(ff.twice, \"\") == \"1\">"
                           "<dbupdate>INSERT INTO once VALUES (1)</dbupdate><dbupdate>INSERT INTO once VALUES (1)"
                           "</dbupdate></if><dbquery l>SHOW lock_timeout<db row>ran <? se.n> <? l.lock_timeout>"
                           "</dbquery>";
  writeFile(site / "apart" / "korvex.ini", "autocommit=0\n");
  writeFile(site / "apart" / "bump.kvx", bump);
  writeFile(site / "together" / "korvex.ini", "autocommit=0\nsessiondsn=kvx_pages\n");
  writeFile(site / "together" / "bump.kvx", bump);
  std::unique_ptr<ChildProcess> korvexd = startKorvexd();
  ASSERT_EQ(responseBody(page("/create.kvx")), "true") << korvexd->errorText();
  for (const char *path : {"/read.kvx", "/apart/bump.kvx", "/together/bump.kvx"})
    ASSERT_TRUE(get(path).starts_with("HTTP/1.1 302")) << path;

  // Each fault is made before its request and stays for the next.
  const char *storeFails = "Sorry, a transient error occurred";
  const struct {
    const char *fault, *path, *apology;
  } failing[] = {
      {"CREATE TRIGGER refuse BEFORE UPDATE ON korvex_sessions FOR EACH ROW EXECUTE FUNCTION refuse()",
       "/apart/bump.kvx", storeFails},
      {"", "/together/bump.kvx", storeFails},
      {"DROP TRIGGER refuse ON korvex_sessions", "/together/bump.kvx?twice=1",
       "Sorry an error occurred while accessing the database"}, // the commit fails
  };
  for (const auto &c : failing) {
    if (*c.fault) {
      ASSERT_EQ(psql(c.fault), "");
    }
    std::string answer = get(c.path);
    EXPECT_NE(answer.find(c.apology), std::string::npos) << c.path << "\n" << answer;
    EXPECT_EQ(psql("SELECT n FROM counter"), "0") << c.path << ": the page's work was committed";
    EXPECT_EQ(responseBody(get("/read.kvx")), "true 1") << c.path;
  }
  EXPECT_EQ(responseBody(get("/together/bump.kvx")), "ran 2 0");
  EXPECT_EQ(responseBody(get("/apart/bump.kvx")), "ran 3 0");
  EXPECT_EQ(psql("SELECT n FROM counter"), "2");
  EXPECT_EQ(responseBody(get("/read.kvx")), "true 3");
  stop(korvexd);
}

// A record whose time of writing the store cannot read (a NULL in a table
// made by hand without NOT NULL) makes the store's error on the page that
// clears old sessions, naming the record; the worker serves on.
TEST_F(PostgresSite, ARecordWithoutItsTimeIsAStoreErrorAndTheWorkerServesOn) {
  writeFile(site / "dev" / "korvex.ini", "debugip=127.0.0.1\n");
  writeFile(site / "dev" / "clean.kvx", "deleted <? _sessioniDelete(\"store\", \"*\", 0)>");
  ASSERT_EQ(psql("CREATE TABLE korvex_sessions (name text PRIMARY KEY, image bytea NOT NULL, written timestamptz)"),
            "");
  ASSERT_EQ(psql("INSERT INTO korvex_sessions VALUES ('store/old', 'x', NULL)"), "");
  std::unique_ptr<ChildProcess> korvexd = startKorvexd();
  std::string answer = page("/dev/clean.kvx");
  EXPECT_NE(answer.find("The session store cannot be used"), std::string::npos) << answer << korvexd->errorText();
  EXPECT_NE(answer.find("the record store/old of korvex_sessions has no time of its last write"), std::string::npos)
      << answer;
  EXPECT_EQ(responseBody(page("/form.kvx")), "posted nothing and nothing");
  korvexd->collect(100);
  EXPECT_EQ(korvexd->errorText().find("starting another"), std::string::npos) << korvexd->errorText();
  stop(korvexd);
}

} // namespace
