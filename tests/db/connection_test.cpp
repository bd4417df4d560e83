// The connection of a page run: connect and its failure, isolation levels,
// commit at the end and rollback when the page fails, the error text built
// once, the error pages developers and visitors get, the process-wide lock,
// and nothing left behind by failing requests.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "db/database_state.h"
#include "db/databases.h"
#include "server/test_server.h"
#include "support/driver_logs.h"
#include "support/request_fixture.h"
#include "support/wait_until.h"

namespace {

// parameters() sets the data source alone and returns a copy, so a test can change other fields
// without touching the next one.
class Connection : public BackendTest {
protected:
  ConnectParameters parameters() const {
    ConnectParameters p;
    p.dataSource = db->dsn;
    return p;
  }
};

// Puts all statements of a page into one transaction; with autocommit each insert would be kept at
// once and a failing page could not undo it.
void noAutocommit(Configuration &c) { setOptionFromText(c, Option::Autocommit, "0"); }

// The page connects at its first statement: a data source that cannot be
// reached fails the pages that use it, and only them.
TEST_P(Connection, AFailedConnectIsTheDatabaseErrorConnectOfThePagesThatUseIt) {
  std::vector<Backend> unreachable{{"missing", "kvx_no_such_source", ""}};
  if (postgres()) unreachable.push_back({"down", "kvx_pg_own", ""}); // its cluster runs only in its own test
  for (const Backend &b : unreachable) {
    EXPECT_EQ(runDbPage(b, "fine <? 1 + 1>"), "fine 2") << b.dsn;
    const std::pair<const char *, const char *> uses[] = {
        {"<dbquery q>select 1</dbquery>", "|error: DB-Error Connect"},
        {"<dbupdate>delete from nowhere</dbupdate>", "|error: DB-Error Connect"},
        {"<? _dbtables()>", "|error: DB-Error Connect"},
    };
    for (const auto &[page, error] : uses) EXPECT_EQ(runDbPage(b, page), error) << b.dsn << " " << page;
  }

  RequestFixture request;
  RequestContext &ctx = request.context();
  ConnectParameters p = parameters();
  p.dataSource = "kvx_no_such_source";
  dbConnect(ctx, p);
  EXPECT_EQ(dbStatus(ctx), kStatusNoConnection);
  EXPECT_NE(std::string(dbErrorText(ctx)).find("IM002"), std::string::npos) << dbErrorText(ctx);
  // Without a connection the tags do nothing and report it.
  EXPECT_FALSE(dbQuery(ctx, "select 1"));
  EXPECT_EQ(dbStatus(ctx), kStatusNoConnection);
}

// A data source whose settings would not reach the driver is an error on the
// page, never a database the driver makes up.
TEST(DataSourceSettings, AreRefusedWhenTheyDoNotLeadToTheDatabase) {
  struct Case {
    const char *dsn, *says;
  } cases[] = {
      {"kvx_sqlite_nodb", "names no Database"},
      {"kvx_sqlite_nodir", "cannot create it in"},
      {"kvx_nodriver", "names no Driver"},
  };
  allBackends();
  for (const Case &c : cases) {
    EXPECT_EQ(runDbPage({"sqlite", c.dsn, ""}, "<dbupdate>CREATE TABLE t (a INTEGER)</dbupdate>stored"),
              "|error: DB-Error Connect") << c.dsn;
    RequestFixture request;
    RequestContext &ctx = request.context();
    ConnectParameters p;
    p.dataSource = c.dsn;
    dbConnect(ctx, p);
    EXPECT_EQ(dbStatus(ctx), kStatusNoConnection) << c.dsn;
    std::string text = dbErrorText(ctx);
    EXPECT_NE(text.find(c.says), std::string::npos) << c.dsn << ": " << text;
    EXPECT_NE(text.find(std::getenv("ODBCINI")), std::string::npos) << text;
  }
}

TEST_P(Connection, APageWithoutDataSourceRunsWithoutConnecting) {
  // With an empty data source plain text still works, a query fails at its own tag, and a catalog
  // function gives null instead of an error.
  Backend none{"none", "", ""};
  EXPECT_EQ(runDbPage(none, "plain"), "plain");
  EXPECT_EQ(runDbPage(none, "<dbquery q>select 1</dbquery>"), "|error: 1/2 DB-Error select 1");
  EXPECT_EQ(runDbPage(none, "<? isnull(_dbtables())>"), "true");
}

TEST_P(Connection, TheErrorTextIsBuiltOncePerRequest) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  dbConnect(ctx, parameters());
  // The connect must have worked, or its error would be the text that is built first and the
  // queries below would prove nothing.
  ASSERT_EQ(dbStatus(ctx), 0) << dbErrorText(ctx);
  dbSelectDatabase(ctx, "");
  dbQuery(ctx, "select * from no_such_table_one");
  ASSERT_EQ(dbStatus(ctx), 1);
  std::string first = dbErrorText(ctx);
  EXPECT_NE(first.find("no_such_table_one"), std::string::npos) << first;
  // The second failure sets the status again, but the text must still name the first table.
  dbQuery(ctx, "select * from no_such_table_two");
  EXPECT_EQ(dbStatus(ctx), 1);
  EXPECT_EQ(dbErrorText(ctx), first);
}

TEST_P(Connection, TheIsolationLevelIsSetOnTheConnection) {
  if (!postgres()) {
    // SQLite transactions are serializable; asking for that level works.
    EXPECT_EQ(runDbPage(*db, "<dbquery q>select 1 AS one<db row><? q.one></dbquery>",
                        [](Configuration &c) { setOptionFromText(c, Option::Isolation, "SERIALIZABLE"); }),
              "1");
    return;
  }
  // PostgreSQL reports each level under its own name, even read uncommitted, which it treats like
  // read committed. DEFAULT shows the server's default level.
  const std::pair<const char *, const char *> levels[] = {
      {"DEFAULT", "read committed"},
      {"READ_UNCOMMITTED", "read uncommitted"},
      {"READ_COMMITTED", "read committed"},
      {"REPEATABLE_READ", "repeatable read"},
      {"SERIALIZABLE", "serializable"},
  };
  for (const auto &[word, shown] : levels)
    EXPECT_EQ(runDbPage(*db, "<dbquery q>SHOW transaction_isolation<db row><? q.transaction_isolation></dbquery>",
                        [word](Configuration &c) {
                          setOptionFromText(c, Option::Isolation, word);
                          noAutocommit(c);
                        }),
              shown)
        << word;
}

TEST_P(Connection, APageCommitsAtItsEndAndRollsBackWhenItFails) {
  execSql(*db, "DROP TABLE IF EXISTS ledger");
  execSql(*db, "CREATE TABLE ledger (id INTEGER)");
  EXPECT_EQ(runDbPage(*db, "<dbupdate>insert into ledger values (1)</dbupdate>saved", noAutocommit), "saved");
  // Row 2 is already inserted when the undefined variable stops the page. The update takes 50
  // characters, so the failing tag opens at column 51 and the error points to 52, just after the
  // bracket.
  EXPECT_EQ(runDbPage(*db, "<dbupdate>insert into ledger values (2)</dbupdate><? nosuch.field>", noAutocommit),
            "|error: 1/52 Undefined variable : nosuch");
  EXPECT_EQ(runDbPage(*db,
                      "<dbupdate>insert into ledger values (3)</dbupdate><dbquery q>select * from no_such_table"
                      "</dbquery>",
                      noAutocommit),
            "|error: 1/52 DB-Error select * from no_such_table");
  // querySql reads over a connection of its own and sees committed rows only. Count 1 and id 1
  // together show that the first page's row was kept and that rows 2 and 3 were undone.
  EXPECT_EQ(querySql(*db, "select count(*) from ledger"), "1");
  EXPECT_EQ(querySql(*db, "select id from ledger"), "1");
  // The page sees its own work before the end.
  EXPECT_EQ(runDbPage(*db,
                      "<dbupdate>insert into ledger values (4)</dbupdate><dbquery q>select count(*) AS n from ledger"
                      "<db row><? q.n></dbquery>",
                      noAutocommit),
            "2");
}

// A commit the database refuses is not a success: the page gets the
// database error, and the work is gone.
TEST_P(Connection, ACommitThatFailsIsAnError) {
  if (!postgres()) GTEST_SKIP() << "needs deferred constraints";
  execSql(*db, "DROP TABLE IF EXISTS deferred");
  // A deferred constraint is checked at commit and not at insert. Both inserts of 1 therefore
  // succeed and the page prints its text before the commit fails.
  execSql(*db, "CREATE TABLE deferred (id INTEGER UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  EXPECT_EQ(runDbPage(*db,
                      "<dbupdate>insert into deferred values (1)</dbupdate><dbupdate>insert into deferred values (1)"
                      "</dbupdate>done",
                      noAutocommit),
            "done|error: DB-Error Commit");
  EXPECT_EQ(querySql(*db, "select count(*) from deferred"), "0");
}

// The session is written before the commit: a session file that cannot be
// written ends the page before its work is committed.
TEST_P(Connection, ASessionFileThatCannotBeWrittenLeavesTheWorkUncommitted) {
  execSql(*db, "DROP TABLE IF EXISTS ledger");
  execSql(*db, "CREATE TABLE ledger (id INTEGER)");
  EXPECT_EQ(runDbPage(*db, "<dbupdate>insert into ledger values (1)</dbupdate><? _sessioniCreate(\"s\", \"k\")>",
                      [](Configuration &c) {
                        noAutocommit(c);
                        setOptionFromText(c, Option::Sessiondir, "/nonexistent/korvex-sessions");
                      }),
            "true|error: session file cannot be written");
  EXPECT_EQ(querySql(*db, "select count(*) from ledger"), "0");
}

// Passes the driver's connections on to the test cluster's socket, and
// loses the first commit it sees: its answer (the server commits, and the
// driver sees only its connection end), or the commit itself (the driver's
// connection ends, and the server's process waits in the transaction for a
// client that seems only silent).
class CommitLosingProxy {
public:
  enum class Lose { Answer, Commit };

  explicit CommitLosingProxy(Lose lose) : lose_(lose) {
    std::filesystem::create_directories(proxyDirectory());
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = addressIn(proxyDirectory().string());
    unlink(address.sun_path);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 8) != 0)
      ADD_FAILURE() << "the proxy cannot listen at " << address.sun_path;
    thread_ = std::thread([this] { run(); });
  }
  ~CommitLosingProxy() {
    stop_ = true;
    thread_.join();
    close(listener_);
    for (const Pair &p : pairs_) end(p);
  }
  bool lost() const { return lost_; }
  // The server ended the connection whose commit was lost.
  bool serverLetGo() const { return serverLetGo_; }

private:
  struct Pair {
    int client, server; // client -1: the commit was lost, the server's side is held
  };
  static sockaddr_un addressIn(const std::string &directory) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/.s.PGSQL.5432", directory.c_str());
    return address;
  }
  static void end(const Pair &p) {
    if (p.client >= 0) close(p.client);
    close(p.server);
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Pair &p : pairs_) {
        fds.push_back({p.client, POLLIN, 0}); // a negative descriptor is not polled
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = pairs_.size(); i-- > 0;) {
        bool fromClient = fds[1 + 2 * i].revents != 0, fromServer = fds[2 + 2 * i].revents != 0;
        if ((fromClient && !pass(pairs_[i], true)) || (fromServer && !pass(pairs_[i], false))) {
          if (pairs_[i].client < 0) serverLetGo_ = true;
          end(pairs_[i]);
          pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[0].revents) accept();
    }
  }
  void accept() {
    int client = ::accept(listener_, nullptr, nullptr);
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = addressIn(std::getenv("KORVEX_PG_SOCKET"));
    if (connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) ADD_FAILURE() << "no cluster";
    pairs_.push_back({client, server});
  }
  // Passes what arrived on one side to the other; false when the pair ends.
  bool pass(Pair &p, bool fromClient) {
    char buffer[65536];
    ssize_t n = read(fromClient ? p.client : p.server, buffer, sizeof buffer);
    if (n <= 0 || p.client < 0) return false;
    // The driver's commit: a simple query message of its own.
    static constexpr char kCommit[] = "Q\0\0\0\x0b" "COMMIT";
    bool commit = fromClient && !lost_ && std::string_view(buffer, n).find(std::string_view(kCommit, 12)) !=
                                                std::string_view::npos;
    if (commit && lose_ == Lose::Commit) {
      close(p.client);
      p.client = -1;
      lost_ = true;
      return true;
    }
    if (write(fromClient ? p.server : p.client, buffer, n) != n) return false;
    if (!commit) return true;
    // Its answer is read, then the driver's connection ends without it.
    pollfd answer{p.server, POLLIN, 0};
    if (poll(&answer, 1, 5000) == 1) (void)!read(p.server, buffer, sizeof buffer);
    lost_ = true;
    return false;
  }

  Lose lose_;
  int listener_ = -1;
  std::vector<Pair> pairs_;
  std::atomic<bool> stop_{false}, lost_{false}, serverLetGo_{false};
  std::thread thread_;
};

// A commit whose answer is lost with the connection is looked up on a fresh
// one: work the server committed is not reported lost, and work it never
// committed is not reported done; a server process still waiting in the
// transaction is ended (so that the commit cannot come later).
TEST_P(Connection, ACommitWhoseAnswerIsLostIsLookedUp) {
  if (!postgres()) GTEST_SKIP() << "needs a server over a socket";
  execSql(*db, "DROP TABLE IF EXISTS ledger");
  execSql(*db, "CREATE TABLE ledger (id INTEGER)");
  const Backend proxied{"postgresql", "kvx_pg_proxy", db->schema};
  const struct {
    CommitLosingProxy::Lose lose;
    const char *answer, *rows;
  } cases[] = {
      {CommitLosingProxy::Lose::Answer, "saved", "1"},
      {CommitLosingProxy::Lose::Commit, "saved|error: DB-Error Commit", "1"},
  };
  for (const auto &c : cases) {
    CommitLosingProxy proxy(c.lose);
    EXPECT_EQ(runDbPage(proxied, "<dbupdate>insert into ledger values (1)</dbupdate>saved", noAutocommit), c.answer);
    EXPECT_TRUE(proxy.lost());
    EXPECT_EQ(querySql(*db, "select count(*) from ledger"), c.rows);
    if (c.lose == CommitLosingProxy::Lose::Commit) {
      EXPECT_TRUE(waitUntil([&] { return proxy.serverLetGo(); }, std::chrono::seconds(1)));
    }
  }
}

TEST_P(Connection, LockedDataGivesVisitorsTheLockedPage) {
  execSql(*db, "DROP TABLE IF EXISTS busy");
  execSql(*db, "CREATE TABLE busy (id INTEGER)");
  // The lock is held until holder is destroyed. It is declared before the request, so the request
  // ends first. PostgreSQL locks just the one table, SQLite the whole database.
  HeldTransaction holder(*db, postgres() ? std::vector<std::string>{"BEGIN", "LOCK TABLE busy IN ACCESS EXCLUSIVE MODE"}
                                         : std::vector<std::string>{"BEGIN EXCLUSIVE"});
  RequestFixture request;
  RequestContext &ctx = request.context();
  dbConnect(ctx, parameters());
  dbSelectDatabase(ctx, "");
  // PostgreSQL would otherwise wait for the lock without limit, and holder lets go only at the end
  // of this test. The value is in milliseconds; the SQLite source has its own Timeout entry in
  // odbc.ini.
  if (postgres()) dbUpdate(ctx, "SET lock_timeout = 200", nullptr);
  // Checked before the insert, so that the status 1 below can only come from the lock.
  ASSERT_EQ(dbStatus(ctx), 0) << dbErrorText(ctx);
  dbUpdate(ctx, "insert into busy values (1)", nullptr);
  ASSERT_EQ(dbStatus(ctx), 1);
  DatabaseReport report = databaseReport(ctx);
  EXPECT_TRUE(report.locked) << report.message;
}

TEST_P(Connection, SerializedConnectionsWaitForEachOther) {
  ConnectParameters p = parameters();
  p.serialize = true;
  RequestFixture first;
  dbConnect(first.context(), p);
  ASSERT_EQ(dbStatus(first.context()), 0);
  std::atomic<bool> secondConnected{false};
  // The second request blocks inside dbConnect until the first one disconnects. The flag is atomic
  // because both threads use it.
  std::thread second([&] {
    RequestFixture request;
    dbConnect(request.context(), p);
    secondConnected = dbStatus(request.context()) == 0;
    dbDisconnect(request.context());
  });
  // Gives the second thread time to reach the lock. A slow start of that thread cannot make the
  // next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(secondConnected);
  // This has to come before the join: the second thread waits for this lock, so joining first
  // would never return.
  dbDisconnect(first.context());
  second.join();
  EXPECT_TRUE(secondConnected);
  // A request that ends early leaves the lock too.
  EXPECT_EQ(runDbPage(*db, "<? nosuch.x>", [](Configuration &c) { setOptionFromText(c, Option::Dbserialize, "1"); }),
            "|error: 1/2 Undefined variable : nosuch");
  // If the failed page before had kept the lock, this page would wait for it and not print
  // anything.
  EXPECT_EQ(runDbPage(*db, "ok", [](Configuration &c) { setOptionFromText(c, Option::Dbserialize, "1"); }), "ok");
}

// Requests that fail at every point of a query leave no descriptor, no
// connection and no driver memory behind.
TEST_P(Connection, FailingRequestsLeaveNothingBehind) {
  execSql(*db, "DROP TABLE IF EXISTS things");
  execSql(*db, "CREATE TABLE things (id INTEGER PRIMARY KEY, name VARCHAR(65535))");
  execSql(*db, "INSERT INTO things VALUES (1, 'one')");
  execSql(*db, "INSERT INTO things VALUES (2, 'two')");
  // The pages stop at different points: when the statement runs, inside a row, inside a nested
  // query, at a duplicate key, and after an insert that worked. The last one reads its rows with
  // nothing undefined in it, so successful runs are measured too.
  const char *pages[] = {
      "<dbquery q>select * from no_such_table</dbquery>",
      "<dbquery q>select * from things<db row><? nosuch.x></dbquery>",
      "<dbquery q>select * from things<db row><dbquery r>select * from things<db row><? q.name + r.x>"
      "</dbquery></dbquery>",
      "<dbupdate>insert into things values (1, 'duplicate')</dbupdate>",
      "<dbupdate>insert into things values (<? 7 hstv>, <? \"seven\" hstv>)</dbupdate><? nosuch.x>",
      "<dbquery q>select * from things<db row><? _dbcolumns(q)></dbquery>",
      "<let q = 1><dbquery q>select * from things</dbquery>",
      "<dbquery q>select * from things<db row><? q.name></dbquery>",
  };
  auto runAll = [&](int rounds) {
    // Without autocommit the insert of row 7 is rolled back each time, so every round starts from
    // the same two rows.
    for (int i = 0; i < rounds; ++i) runDbPage(*db, pages[i % std::size(pages)], noAutocommit);
  };
  // A warm-up: 80 rounds run each of the eight pages ten times, so that libraries and caches are
  // loaded before the counts are taken.
  runAll(80);
  int descriptors = openDescriptors();
  std::size_t heap = heapInUse();
  // The data source sets application_name to the schema name, so other programs' sessions are not
  // counted. The connection that asks is part of both counts and does not disturb the comparison.
  const std::string connections = "select count(*) from pg_stat_activity where application_name = '" + db->schema + "'";
  std::string backends = postgres() ? querySql(*db, connections) : "";
  runAll(1000);
  EXPECT_EQ(openDescriptors(), descriptors);
  // Leaves room for 512 KiB over 1000 runs, about 524 bytes a run. A leak of 1 KiB in each run
  // would add 1000 KiB and fail.
  EXPECT_LT(heapInUse(), heap + 512 * 1024) << "heap grew from " << heap << " to " << heapInUse();
  if (postgres()) {
    EXPECT_EQ(querySql(*db, connections), backends);
  }
  // The duplicate was refused and row 7 rolled back, so only the two rows from the set-up remain.
  EXPECT_EQ(querySql(*db, "select count(*) from things"), "2");
}

// Over HTTP: developers see the driver's message and the statement,
// visitors an apology without either.
TEST_P(Connection, AWrongStatementGivesTheDatabaseErrorPage) {
  for (bool developer : {true, false}) {
    // The ini file is written before the start, so each kind of client gets a server of its own.
    // The test connects from the local machine; any other address in debugip makes it a visitor.
    TestServer server;
    server.writeGlobalIni("datasource=" + db->dsn + "\ndebugip=" + (developer ? "127.0.0.1" : "10.1.2.3") +
                          "\nadmin=db@example.org\n");
    server.writeFile("bad.kvx", "<html><dbquery q>select * from no_such_table where name = '<? \"<b>\">'</dbquery>");
    ASSERT_TRUE(server.start());
    std::string request = "GET /bad.kvx HTTP/1.0\r\n\r\n";
    roundTrip(server.port, request); // compiles
    std::string page = bodyOf(roundTrip(server.port, request));
    if (developer) {
      EXPECT_NE(page.find("<h1> Error Accessing the database </h1> \n"), std::string::npos) << page;
      EXPECT_NE(page.find("no_such_table"), std::string::npos) << page;
      EXPECT_NE(page.find("datasource:          `" + db->dsn + "' <br>"), std::string::npos) << page;
      // The page puts a bold tag into the statement, and the error page has to show it as escaped
      // text, not as markup.
      EXPECT_NE(page.find("Statement:select * from no_such_table where name = '&lt;b&gt;'<p>"), std::string::npos)
          << page;
    } else {
      EXPECT_NE(page.find("<h2> Sorry an error occurred while accessing the database  </h2> If the problem persists, "
                          "you can contact  <a href=\"mailto:db@example.org\"> db@example.org </a>"),
                std::string::npos)
          << page;
      // The table name is in the driver's message and in the statement, so this one search covers
      // both.
      EXPECT_EQ(page.find("no_such_table"), std::string::npos) << page;
    }
    server.stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Connection, testing::Values("sqlite", "postgresql"));

// A run leaves nothing in /tmp, where the PostgreSQL driver writes its logs
// when the driver registry asks for them.
TEST(DriverLogs, APageOnPostgresqlLeavesNoDriverLog) {
  const Backend *pg = backendNamed("postgresql");
  if (!pg) GTEST_SKIP() << "PostgreSQL is not available (KORVEX_PG_SOCKET unset)";
  // A log under this pid before the page runs is an earlier process's.
  for (const std::string &stale : driverLogsOf(getpid())) std::filesystem::remove("/tmp/" + stale);
  auto unpooled = [](Configuration &c) { setOptionFromText(c, Option::Dbpool, "0"); };
  EXPECT_EQ(runDbPage(*pg, "<dbquery q>select 1 AS one<db row><? q.one></dbquery>", unpooled), "1");
  EXPECT_EQ(driverLogsOf(getpid()), std::vector<std::string>{});
}

} // namespace
