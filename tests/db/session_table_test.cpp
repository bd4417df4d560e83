// Sessions and saved form input in a table of PostgreSQL (sessionstore=odbc):
// the lock between two processes, a holder that dies, the images the file
// store writes, deleting old sessions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "builtins/arguments.h"
#include "builtins/builtin_pages.h"
#include "core/context.h"
#include "db/databases.h"
#include "interp/frame.h"
#include "server/saved_form.h"
#include "session/session_backend.h"
#include "session/session_store.h"
#include "support/tuple_builders.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The session directory's path names the records; no file is ever made there.
const std::string kSessionDir = "/nonexistent/korvex-sessions";

constexpr char kStillLocked[] = "lock: Locking violation. Returned when the _LK_LOCK or _LK_RLCK flag is specified "
                                "and the file cannot be locked after 10 attempts.";

class SessionTable : public testing::Test {
protected:
  const Backend *pg = nullptr;

  void SetUp() override {
    pg = backendNamed("postgresql");
    if (!pg) GTEST_SKIP() << "PostgreSQL is not available (KORVEX_PG_SOCKET unset)";
    // The first use makes the table.
    ASSERT_EQ(run("<? _sessioniRead(\"none\", \"k\")>"), "false");
    execSql(*pg, "DELETE FROM korvex_sessions");
  }

  void configure(Configuration &config, const std::string &store = "odbc") const {
    setOptionFromText(config, Option::Sessionstore, store);
    setOptionFromText(config, Option::Sessiondsn, pg->dsn);
    setOptionFromText(config, Option::Sessiondir, kSessionDir);
    setOptionFromText(config, Option::Secure, "0");
  }
  // A page in a request of its own; a lock is waited for `retry` ms a try.
  std::string run(std::string_view page, unsigned retry = kLockRetryMilliseconds) const {
    ParseFixture fixture;
    configure(fixture.config);
    fixture.context().session->lockRetryMilliseconds = retry;
    return runPageIn(fixture, page);
  }
  // The text of a request abort in the output of `run`, "" for none.
  static std::string aborted(const std::string &output) {
    const std::string lead = "korvex request exited: ";
    std::size_t at = output.find(lead);
    if (at == std::string::npos) return "";
    std::string text = output.substr(at + lead.size());
    return text.substr(0, text.find('\n'));
  }
  std::string stored(const std::string &name) const {
    return querySql(*pg, "SELECT encode(image, 'hex') FROM korvex_sessions WHERE name = '" + kSessionDir + "/" +
                             name + "'");
  }
};

// A process of its own that opens the session "s" (whose first field is an
// Integer), says so on `ready`, keeps it open until a byte arrives on
// `release` (or it is killed), then writes it back with the Integer 41. A
// page cannot pause, so it holds through the entry points a page run calls.

pid_t holdSession(const std::function<void(Configuration &)> &configure, int &ready, int &release) {
  int readyPipe[2], releasePipe[2];
  if (::pipe(readyPipe) != 0 || ::pipe(releasePipe) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(readyPipe[0]);
    close(releasePipe[1]);
    ParseFixture fixture;
    configure(fixture.config);
    RequestContext &ctx = fixture.context();
    Value &se = interpState(ctx).sessionScope;
    int status = 1;
    try {
      if (openSession(ctx, sessionFilePath(ctx, "s"), se, "k")) {
        (void)!write(readyPipe[1], "r", 1);
        char go;
        (void)!read(releasePipe[0], &go, 1);
        se.tuple->fields[0].value.integer = 41;
        ctx.session->writeBack = true;
        ctx.session->appKey = "k";
        finishSession(ctx);
        status = 0;
      }
    } catch (...) {
    }
    _exit(status);
  }
  close(readyPipe[1]);
  close(releasePipe[0]);
  ready = readyPipe[0];
  release = releasePipe[1];
  return pid;
}

} // namespace

TEST_F(SessionTable, ASecondRequestWaitsForTheLockAndFailsAsTheFileLockDoes) {
  ASSERT_EQ(run("<let se.n = 1><? _sessioniCreate(\"s\", \"k\")>"), "true");
  int ready = -1, release = -1;
  pid_t holder = holdSession([&](Configuration &c) { configure(c); }, ready, release);
  ASSERT_GT(holder, 0);
  char signal = 0;
  ASSERT_EQ(read(ready, &signal, 1), 1) << "the holder opened the session";

  // Ten attempts 20 ms apart: the request ends after 180 ms with the text of the file lock.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(aborted(run("<? _sessioniOpen(\"s\", \"k\")>", 20)), kStillLocked);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(waited, 180);
  EXPECT_EQ(aborted(run("<? _sessioniRead(\"s\", \"k\")>", 20)), kStillLocked);
  EXPECT_EQ(aborted(run("<let se.n = 1><? _sessioniCreate(\"s\", \"k\")>", 20)), kStillLocked);

  // A request that waits long enough gets the session as the holder left it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)!write(release, "g", 1);
  });
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")>,<? se.n>", 200), "true,41");
  releaser.join();
  int status = -1;
  waitpid(holder, &status, 0);
  EXPECT_EQ(status, 0);
  close(ready);
  close(release);
}

TEST_F(SessionTable, AHolderKilledWithSigkillLetsTheLockGo) {
  ASSERT_EQ(run("<let se.n = 1><? _sessioniCreate(\"s\", \"k\")>"), "true");
  int ready = -1, release = -1;
  pid_t holder = holdSession([&](Configuration &c) { configure(c); }, ready, release);
  ASSERT_GT(holder, 0);
  char signal = 0;
  ASSERT_EQ(read(ready, &signal, 1), 1);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // Its connection died with it, and the server ended its transaction.
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")>,<? se.n>", 100), "true,1");
  close(ready);
  close(release);
}

// The page of the round trip: nested tuples, a tuple shared by two
// variables, a cycle, an object of a class.
constexpr char kClasses[] = "<defclass point><inherit></defclass>";
constexpr char kMakeSession[] =
    "<let shared = emptytuple><let shared.n = 1><let se.a = emptytuple><let se.a.s = shared><let se.b = shared>"
    "<let se.a.self = se.a><let se.name = \"Ann\"><let se.p = setclass(emptytuple, \"point\")><let se.p.x = 2.5>";
constexpr char kShowSession[] = "<let se.b.n = 7><? se.a.s.n>,<? se.a.self.self.s.n>,<? se.name>,<? class(se.p)>,"
                                "<? se.p.x>";

TEST_F(SessionTable, AFileOfTheFileStoreReadsBackFromTheTableAsTheSameTuple) {
  char pattern[] = "/tmp/korvex-session-files.XXXXXX";
  fs::path dir = mkdtemp(pattern);
  auto inFiles = [&](Configuration &c) {
    configure(c, "file");
    setOptionFromText(c, Option::Sessiondir, dir.string());
  };
  ParseFixture writer;
  inFiles(writer.config);
  ASSERT_EQ(runPageIn(writer, std::string(kClasses) + kMakeSession + "<? _sessioniCreate(\"s\", \"shop\")>"), "true");
  std::ifstream in(dir / "s", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(file.empty());
  std::ostringstream hex;
  for (unsigned char c : file) hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
  execSql(*pg, "INSERT INTO korvex_sessions VALUES ('" + kSessionDir + "/s', decode('" + hex.str() +
                   "', 'hex'), clock_timestamp())");

  ParseFixture fromFile;
  inFiles(fromFile.config);
  std::string expected = runPageIn(fromFile, std::string(kClasses) + "<? _sessioniOpen(\"s\", \"shop\")>," + kShowSession);
  EXPECT_EQ(expected, "true,7,7,Ann,point,2.500000");
  EXPECT_EQ(run(std::string(kClasses) + "<? _sessioniOpen(\"s\", \"shop\")>," + kShowSession), expected);
  // The same checks: another application's key is refused, a damaged image is no session.
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"other\")>"), "|error: 1/4 Security check, wrong session application.");
  execSql(*pg, "UPDATE korvex_sessions SET image = substring(image FROM 1 FOR 60)");
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"shop\")>"), "false");

  // What the table's store writes is byte for byte what the file store writes.
  ASSERT_EQ(run(std::string(kClasses) + kMakeSession + "<? _sessioniCreate(\"s\", \"shop\")>"), "true");
  EXPECT_EQ(stored("s"), hex.str());
  fs::remove_all(dir);
}

TEST_F(SessionTable, OpenCloseAbortAndCreateBehaveAsWithFiles) {
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")>,<? _sessioniClose(\"k\")>"), "false,false");
  EXPECT_EQ(stored("s"), "(no row)");
  EXPECT_EQ(run("<let se.n = 1><? _sessioniCreate(\"s\", \"k\")>"), "true");
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")><let se.n = se.n + 1><? _sessioniClose(\"k\")>"), "truetrue");
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")><let se.n = 100><? _sessioniAbort()>"), "truetrue");
  EXPECT_EQ(run("<? _sessioniRead(\"s\", \"k\")>,<? se.n>"), "true,2");
  // A page that fails leaves the session as it was, and unlocked.
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")><let c = _sessioniClose(\"k\")><let se.n = 5><? 1 / 0>"),
            "true|error: 1/78 Division by zero");
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")>,<? se.n>", 1), "true,2");
  EXPECT_EQ(run("<? _sessioniOpen(\"../s\", \"k\")>"), "|error: 1/4 Sessionfilename may not contain ..");
  // A large session travels whole, both ways (the driver sends and fetches it in pieces).
  EXPECT_EQ(run("<let s = \"0123456789\"><for i = 0, i < 17, i = i + 1><let s = s + s></for><let se.big = s>"
                "<? _sessioniCreate(\"big\", \"k\")>"),
            "true");
  EXPECT_EQ(run("<? _sessioniRead(\"big\", \"k\")>,<? len(se.big)>,<? substring(se.big, 1310710)>"), "true,1310720,0123456789");
}

TEST_F(SessionTable, AnUnknownStoreIsAFatalError) {
  ParseFixture fixture;
  configure(fixture.config, "redis");
  EXPECT_EQ(runPageIn(fixture, "<? _sessioniOpen(\"s\", \"k\")>"), "|error: 1/4 Unknown session store : redis");
}

TEST_F(SessionTable, AStoreThatCannotConnectIsAFatalErrorThatNamesNoPassword) {
  ParseFixture fixture;
  configure(fixture.config);
  setOptionFromText(fixture.config, Option::Sessiondsn, "kvx_no_such_source");
  setOptionFromText(fixture.config, Option::Sessionpasswd, "s3cret-word");
  std::string answer = runPageIn(fixture, "<? _sessioniOpen(\"s\", \"k\")>");
  EXPECT_TRUE(answer.starts_with("|error: 1/4 The session store cannot be used : IM002")) << answer;
  EXPECT_EQ(answer.find("s3cret-word"), std::string::npos) << answer;
  EXPECT_EQ(fixture.errorLog().find("s3cret-word"), std::string::npos);
}

TEST_F(SessionTable, OldSessionsAreDeletedByPatternAndAge) {
  for (const char *name : {"a1", "a2", "a3", "b1", "sub/a4"})
    ASSERT_EQ(run(std::string("<let se.n = 1><? _sessioniCreate(\"") + name + "\", \"k\")>"), "true");
  auto age = [&](const char *name, const char *interval) {
    execSql(*pg, "UPDATE korvex_sessions SET written = written - interval '" + std::string(interval) +
                     "' WHERE name = '" + kSessionDir + "/" + name + "'");
  };
  age("a1", "61 minutes");
  age("a2", "59 minutes");
  age("a3", "1 day");
  age("b1", "2 hours");
  age("sub/a4", "2 hours");
  // One hour is 61 units: 59 minutes stay, 61 go; the pattern and the
  // directory hold as for files.
  EXPECT_EQ(run("<? _sessioniDelete(\"" + kSessionDir + "\", \"a*\", 1)>"), "2");
  EXPECT_EQ(querySql(*pg, "SELECT string_agg(name, ',' ORDER BY name) FROM korvex_sessions"),
            kSessionDir + "/a2," + kSessionDir + "/b1," + kSessionDir + "/sub/a4");
  EXPECT_EQ(run("<? _sessioniDelete(\"" + kSessionDir + "/\", \"*\", 0)>"), "2");
  EXPECT_EQ(run("<? _sessioniDelete(\"" + kSessionDir + "\", \"*\", 0)>"), "0");
  EXPECT_EQ(run("<? _sessioniDelete(\"" + kSessionDir + "/sub\", \"a?\", 0)>"), "1");
  ParseFixture secure;
  configure(secure.config);
  setOptionFromText(secure.config, Option::Secure, "1");
  EXPECT_EQ(runPageIn(secure, "<? _sessioniDelete(\"/x\", \"*\", 0)>"), "|error: 1/4 function not allowed in secure mode");
}

// Saved form input behaves as with files: taken once, by the client that
// posted it for the page it was posted to; left-over input goes after five
// minutes.
TEST_F(SessionTable, SavedFormInputIsTakenFromTheTableOnce) {
  auto request = [&](ParseFixture &fixture, const char *client, const char *url) {
    configure(fixture.config);
    fixture.context().env->clientAddress = client;
    fixture.context().env->urlPath = url;
  };
  auto restore = [&](const char *client, const char *url, const std::string &name) {
    ParseFixture restoring;
    request(restoring, client, url);
    Value restored = nullValue();
    restoreFormInput(restoring.context(), name, restored);
    bool notFound = restoring.errorLog().find("ff file not found") != std::string::npos;
    if (restored.type != ValueType::Tuple) return std::string(notFound ? "not found" : "?");
    return std::string(bytesOf(restored.tuple->fields[0].value));
  };
  auto records = [&] {
    return querySql(*pg, "SELECT count(*) FROM korvex_sessions WHERE starts_with(name, '" + kSessionDir + "/ff_')");
  };
  auto save = [&] {
    ParseFixture saving;
    request(saving, "10.0.0.1", "/post.kvx");
    Value ff = nullValue();
    Tuple *fields = newTupleValue(saving.context(), ff);
    addField(saving.context(), fields, "name", textValue(saving.context(), "bob"));
    return saveFormInput(saving.context(), ff);
  };
  std::string name = save();
  EXPECT_TRUE(name.starts_with("ff_")) << name;
  EXPECT_EQ(records(), "1");
  EXPECT_EQ(stored(name), "(no row)") << "the record's name is not the one in the URL";

  EXPECT_EQ(restore("10.0.0.2", "/post.kvx", name), "not found");
  EXPECT_EQ(restore("10.0.0.1", "/other.kvx", name), "not found");
  EXPECT_EQ(restore("10.0.0.1", "/post.kvx", name), "bob");
  EXPECT_EQ(records(), "0");
  EXPECT_EQ(restore("10.0.0.1", "/post.kvx", name), "not found");
  EXPECT_EQ(restore("10.0.0.1", "/post.kvx", "ff_1"), "not found");

  std::string unfollowed = save();
  execSql(*pg, "UPDATE korvex_sessions SET written = written - interval '6 minutes'");
  std::string next = save();
  EXPECT_EQ(records(), "1");
  EXPECT_EQ(restore("10.0.0.1", "/post.kvx", unfollowed), "not found");
  EXPECT_EQ(restore("10.0.0.1", "/post.kvx", next), "bob");
}

// A server restarted between two requests: the store's pooled connections
// died with it; the next request connects afresh and finds its session.
TEST(SessionTableRestart, TheNextRequestAfterARestartFindsItsSession) {
  if (!backendNamed("postgresql")) GTEST_SKIP() << "PostgreSQL is not available (KORVEX_PG_SOCKET unset)";
  const std::string directory = ownClusterDirectory().string();
  auto script = [&](const std::string &command) {
    return std::system(("sh " KORVEX_POSTGRES_SCRIPT " " + command + " '" + directory + "' >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(script("start"), 0);
  auto run = [](std::string_view page) {
    ParseFixture fixture;
    setOptionFromText(fixture.config, Option::Sessionstore, "odbc");
    setOptionFromText(fixture.config, Option::Sessiondsn, "kvx_pg_own");
    setOptionFromText(fixture.config, Option::Sessiondir, kSessionDir);
    return runPageIn(fixture, page);
  };
  EXPECT_EQ(run("<let se.n = 1><? _sessioniCreate(\"s\", \"k\")>"), "true");
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")><let se.n = se.n + 1><? _sessioniClose(\"k\")>"), "truetrue");
  std::string control = "bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1); "
                        "if [ \"$(id -u)\" = 0 ]; then run=\"runuser -u postgres --\"; else run=; fi; "
                        "$run \"$bin/pg_ctl\" -D '" + directory + "/data' -m fast -w restart >/dev/null 2>&1";
  ASSERT_EQ(std::system(control.c_str()), 0);
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")>,<? se.n>"), "true,2");
  script("stop");
}
