// Connections kept across requests: a page gets the connection an earlier
// page gave back, with nothing of that page left on it; dead connections
// are replaced without an error page; dbpool=0 connects for every page.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "db/connection_pool.h"
#include "db/databases.h"

namespace {

void pooled(Configuration &c) { setOptionFromText(c, Option::Dbpool, "1"); }
void pooledAutocommit(Configuration &c) {
  pooled(c);
  setOptionFromText(c, Option::Autocommit, "1");
}
void pooledInTransaction(Configuration &c) {
  pooled(c);
  setOptionFromText(c, Option::Autocommit, "0");
}

constexpr char kBackendPid[] = "<dbquery q>select pg_backend_pid() AS p<db row><? q.p></dbquery>";

class Pool : public BackendTest {};

TEST_P(Pool, APageTakesTheConnectionTheLastPageGaveBack) {
  runDbPage(*db, "<dbquery q>select 1</dbquery>", pooled); // a page connects at its first statement
  std::size_t idle = pooledConnectionCount();
  EXPECT_EQ(runDbPage(*db, "<dbquery q>select 1 AS one<db row><? q.one></dbquery>", pooled), "1");
  EXPECT_EQ(pooledConnectionCount(), idle) << "the page's connection came from the pool and went back";
  if (!postgres()) return;
  std::string first = runDbPage(*db, kBackendPid, pooled);
  EXPECT_EQ(runDbPage(*db, kBackendPid, pooled), first);
  EXPECT_EQ(runDbPage(*db, kBackendPid, pooledInTransaction), first);
}

TEST_P(Pool, WithoutThePoolEveryPageConnects) {
  std::size_t idle = pooledConnectionCount();
  runDbPage(*db, "one", [](Configuration &c) { setOptionFromText(c, Option::Dbpool, "0"); });
  EXPECT_EQ(pooledConnectionCount(), idle);
  if (!postgres()) return;
  auto unpooled = [](Configuration &c) { setOptionFromText(c, Option::Dbpool, "0"); };
  EXPECT_NE(runDbPage(*db, kBackendPid, unpooled), runDbPage(*db, kBackendPid, unpooled));
}

// A page that leaves every kind of session state and fails inside its
// transaction: the next page on the same backend finds none of it, and the
// failed page's row never reaches the table.
TEST_P(Pool, NothingOfAPageReachesTheNext) {
  if (!postgres()) GTEST_SKIP() << "session state of the server";
  execSql(*db, "DROP TABLE IF EXISTS pooled_rows");
  execSql(*db, "CREATE TABLE pooled_rows (id INTEGER)");
  std::string pid = runDbPage(*db, kBackendPid, pooled);
  std::string failing = "<dbupdate>insert into pooled_rows values (1)</dbupdate>"
                        "<dbupdate>SET work_mem = '1234kB'</dbupdate>"
                        "<dbupdate>SET SESSION statement_timeout = '77s'</dbupdate>"
                        "<dbupdate>CREATE TEMP TABLE left_behind (x INTEGER)</dbupdate>"
                        "<dbupdate>PREPARE left_plan AS SELECT 1</dbupdate>"
                        "<dbquery l>select pg_advisory_lock(4242) AS l</dbquery>"
                        "<dbupdate>LISTEN left_channel</dbupdate>"
                        "<dbupdate>DECLARE left_cursor CURSOR WITH HOLD FOR SELECT 1</dbupdate>"
                        "<dbupdate>DECLARE open_cursor CURSOR FOR SELECT 1</dbupdate>" +
                        std::string(kBackendPid) + "<? nosuch.x>";
  std::string output = runDbPage(*db, failing, pooledInTransaction);
  EXPECT_EQ(output.substr(0, pid.size()), pid) << output;
  EXPECT_NE(output.find("Undefined variable"), std::string::npos) << output;

  struct Check {
    const char *query, *expected;
  } checks[] = {
      {"select current_setting('work_mem') AS v", "4MB"},
      {"select current_setting('statement_timeout') AS v", "0"},
      {"select count(*) AS v from pg_class where relname = 'left_behind' and relnamespace = pg_my_temp_schema()", "0"},
      {"select count(*) AS v from pg_prepared_statements", "0"},
      {"select count(*) AS v from pg_locks where locktype = 'advisory' and pid = pg_backend_pid()", "0"},
      {"select count(*) AS v from pg_listening_channels()", "0"},
      {"select count(*) AS v from pg_cursors", "0"},
      {"select count(*) AS v from pooled_rows", "0"},
      // What the driver and the data source set at connect holds again.
      {"select current_setting('application_name') AS v", db->schema.c_str()},
      {"select current_setting('DateStyle') AS v", "ISO, MDY"},
  };
  for (const Check &c : checks) {
    std::string page = std::string(kBackendPid) + ":<dbquery q>" + c.query + "<db row><? q.v></dbquery>";
    EXPECT_EQ(runDbPage(*db, page, pooled), pid + ":" + c.expected) << c.query;
  }
  // The advisory lock is free for another client, and the next page's work
  // commits without the failed page's.
  EXPECT_EQ(querySql(*db, "select CASE WHEN pg_try_advisory_lock(4242) AND pg_advisory_unlock(4242) THEN 'free' END"),
            "free");
  EXPECT_EQ(runDbPage(*db, "<dbupdate>insert into pooled_rows values (2)</dbupdate>ok", pooledInTransaction), "ok");
  EXPECT_EQ(querySql(*db, "select string_agg(id::text, ',') from pooled_rows"), "2");
}

TEST_P(Pool, TheIsolationAskedForHoldsOnAReusedConnection) {
  if (!postgres()) GTEST_SKIP() << "isolation levels of the server";
  auto at = [](const char *level) {
    return [level](Configuration &c) {
      pooledInTransaction(c);
      setOptionFromText(c, Option::Isolation, level);
    };
  };
  std::string show = std::string(kBackendPid) +
                     ":<dbquery q>SHOW transaction_isolation<db row><? q.transaction_isolation></dbquery>";
  std::string pid = runDbPage(*db, kBackendPid, pooled);
  EXPECT_EQ(runDbPage(*db, show, at("SERIALIZABLE")), pid + ":serializable");
  EXPECT_EQ(runDbPage(*db, show, at("DEFAULT")), pid + ":read committed");
  EXPECT_EQ(runDbPage(*db, show, at("SERIALIZABLE")), pid + ":serializable");
  EXPECT_EQ(runDbPage(*db, show, at("REPEATABLE_READ")), pid + ":repeatable read");
  EXPECT_EQ(runDbPage(*db, show, pooled), pid + ":read committed");
}

TEST_P(Pool, AConnectionEndedByTheServerIsReplacedWithoutAnErrorPage) {
  if (!postgres()) GTEST_SKIP() << "ends a server backend";
  std::string pid = runDbPage(*db, kBackendPid, pooled);
  execSql(*db, "select pg_terminate_backend(" + pid + ")");
  std::string next = runDbPage(*db, kBackendPid, pooled);
  EXPECT_EQ(next.find("error"), std::string::npos) << next;
  EXPECT_NE(next, pid);
  // An update as the first statement is retried the same way.
  execSql(*db, "select pg_terminate_backend(" + next + ")");
  execSql(*db, "DROP TABLE IF EXISTS retried");
  execSql(*db, "CREATE TABLE retried (id INTEGER)");
  EXPECT_EQ(runDbPage(*db, "<dbupdate>insert into retried values (1)</dbupdate>done", pooled), "done");
  EXPECT_EQ(querySql(*db, "select count(*) from retried"), "1");
}

// An open transaction of a failed page, or one the page began itself, never
// keeps another connection from writing, and none of its work stays. (With
// autocommit the driver commits a page's own transaction after its next
// update, not after a query: on PostgreSQL the page below writes from a
// query and keeps its row locks.)
TEST_P(Pool, ATransactionLeftOpenBlocksNoOtherWriter) {
  execSql(*db, "DROP TABLE IF EXISTS shared_rows");
  execSql(*db, "CREATE TABLE shared_rows (id INTEGER)");
  EXPECT_NE(runDbPage(*db, "<dbupdate>insert into shared_rows values (1)</dbupdate><? nosuch.x>", pooledInTransaction)
                .find("Undefined variable"),
            std::string::npos);
  execSql(*db, "insert into shared_rows values (2)");
  std::string own = postgres() ? "<dbquery w>with w as (insert into shared_rows values (3) returning id) "
                                 "select id from w</dbquery><dbquery l>select id from shared_rows for update</dbquery>"
                               : "<dbupdate>insert into shared_rows values (3)</dbupdate>";
  runDbPage(*db, "<dbupdate>BEGIN</dbupdate>" + own, pooledAutocommit);
  std::string wait = postgres() ? "SET lock_timeout = '5s'; " : "";
  execSql(*db, wait + "update shared_rows set id = 4 where id = 2");
  EXPECT_EQ(querySql(*db, "select count(*) from shared_rows where id = 4"), "1");
  EXPECT_EQ(querySql(*db, "select count(*) from shared_rows where id in (1, 3)"), "0");
}

// A forked child (the production server forks its workers) never uses the
// parent's connections, and leaves them working.
TEST_P(Pool, AConnectionNeverCrossesAFork) {
  if (!postgres()) GTEST_SKIP() << "tells connections apart by their backend";
  std::string parent = runDbPage(*db, kBackendPid, pooled);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  pid_t child = fork();
  if (child == 0) {
    std::string seen = runDbPage(*db, kBackendPid, pooled);
    (void)!write(pipe[1], seen.data(), seen.size());
    _exit(0);
  }
  close(pipe[1]);
  char buffer[64] = {};
  ssize_t n = read(pipe[0], buffer, sizeof buffer - 1);
  close(pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buffer, n), parent);
  EXPECT_EQ(runDbPage(*db, kBackendPid, pooled), parent);
}

INSTANTIATE_TEST_SUITE_P(Backends, Pool, testing::Values("sqlite", "postgresql"));

// A cluster of the test's own, restarted between two pages.
class OwnCluster : public testing::Test {
protected:
  const std::string directory = ownClusterDirectory().string();
  Backend own{"postgresql", "kvx_pg_own", ""};

  void SetUp() override {
    if (!backendNamed("postgresql")) GTEST_SKIP() << "PostgreSQL is not available (KORVEX_PG_SOCKET unset)";
    ASSERT_EQ(script("start"), 0);
  }
  void TearDown() override {
    if (!IsSkipped()) script("stop");
  }
  int script(const std::string &command) {
    return std::system(("sh " KORVEX_POSTGRES_SCRIPT " " + command + " '" + directory + "' >/dev/null 2>&1").c_str());
  }
  int restart() {
    std::string control = "bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1); "
                          "if [ \"$(id -u)\" = 0 ]; then run=\"runuser -u postgres --\"; else run=; fi; "
                          "$run \"$bin/pg_ctl\" -D '" + directory + "/data' -m fast -w restart >/dev/null 2>&1";
    return std::system(control.c_str());
  }
};

TEST_F(OwnCluster, PagesAfterARestartRunWithoutAnErrorPage) {
  std::string before = runDbPage(own, kBackendPid, pooled);
  ASSERT_EQ(before.find("error"), std::string::npos) << before;
  ASSERT_EQ(restart(), 0);
  for (int page = 0; page < 3; ++page) {
    std::string after = runDbPage(own, kBackendPid, pooled);
    EXPECT_EQ(after.find("error"), std::string::npos) << after;
    EXPECT_NE(after, before);
  }
}

} // namespace
