#include "db/databases.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "builtins/builtin_pages.h"
#include "support/driver_logs.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime counts what its allocator holds.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace fs = std::filesystem;

// The PostgreSQL driver and the ODBC installer library keep a few blocks of
// their own until the process ends.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() { return "leak:psqlodbca.so\nleak:libodbcinst.so\n"; }

namespace {

constexpr char kOdbcDriverDir[] = "/usr/lib/x86_64-linux-gnu/odbc/";

fs::path testDirectory() { return fs::temp_directory_path() / ("korvex-db-" + std::to_string(getpid())); }

std::vector<Backend> makeBackends() {
  fs::path dir = testDirectory();
  fs::create_directories(dir);
  // What this test program made goes when it ends.
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(testDirectory(), ignored);
  });
  std::ofstream ini(dir / "odbc.ini");
  std::vector<Backend> list;
  ini << "[kvx_sqlite]\nDriver=" << kOdbcDriverDir << "libsqlite3odbc.so\nDatabase=" << (dir / "test.db").string()
      << "\nTimeout=300\n";
  list.push_back({"sqlite", "kvx_sqlite", ""});
  // Settings that do not lead to a database: the driver would open an
  // empty one of its own.
  ini << "[kvx_sqlite_nodb]\nDriver=" << kOdbcDriverDir << "libsqlite3odbc.so\n";
  ini << "[kvx_sqlite_nodir]\nDriver=" << kOdbcDriverDir << "libsqlite3odbc.so\nDatabase=" << (dir / "gone" / "x.db").string() << "\n";
  ini << "[kvx_nodriver]\nDatabase=" << (dir / "test.db").string() << "\n";
  std::string schema = "kvx_" + std::to_string(getpid());
  if (const char *socket = std::getenv("KORVEX_PG_SOCKET"); socket && *socket) {
    ini << "[kvx_pg]\nDriver=" << kOdbcDriverDir << "psqlodbca.so\nServername=" << socket
        << "\nPort=5432\nDatabase=korvex\nUsername=korvex\nCommLog=0\nConnSettings=SET search_path TO " << schema
        << "; SET application_name TO '" << schema << "'\n";
    list.push_back({"postgresql", "kvx_pg", schema});
    // A cluster of a test's own, which it may restart (ownClusterDirectory).
    ini << "[kvx_pg_own]\nDriver=" << kOdbcDriverDir << "psqlodbca.so\nServername=" << ownClusterDirectory().string()
        << "\nPort=5432\nDatabase=korvex\nUsername=korvex\nCommLog=0\n";
    // The test cluster through a proxy of a test's (proxyDirectory).
    ini << "[kvx_pg_proxy]\nDriver=" << kOdbcDriverDir << "psqlodbca.so\nServername=" << proxyDirectory().string()
        << "\nPort=5432\nDatabase=korvex\nUsername=korvex\nCommLog=0\nConnSettings=SET search_path TO " << schema
        << "\n";
  }
  ini.close();
  setenv("ODBCINI", (dir / "odbc.ini").c_str(), 1);
  writeQuietDriverRegistry(dir / "drivers");
  setenv("ODBCSYSINI", (dir / "drivers").c_str(), 1);
  // As the server does: drivers that load the installer library for each
  // connection would otherwise lose its cache every time.
  dlopen("libodbcinst.so.2", RTLD_NOW);
  return list;
}

// The schema of this test program goes when it ends.
void dropSchema() {
  if (const Backend *pg = backendNamed("postgresql")) execSql(*pg, "DROP SCHEMA " + pg->schema + " CASCADE");
}

std::string diagnostic(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = {}, message[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  SQLGetDiagRec(type, h, 1, state, &native, message, sizeof message, &length);
  return std::string(reinterpret_cast<char *>(state)) + " " + reinterpret_cast<char *>(message);
}

// A connection with autocommit for setting up and checking data.
struct Connection {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool open = false;

  explicit Connection(const Backend &b) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // The version has to be set before a connection handle can be allocated from the environment.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLRETURN rc = SQLConnect(dbc, (SQLCHAR *)b.dsn.c_str(), SQL_NTS, (SQLCHAR *)"", SQL_NTS, (SQLCHAR *)"", SQL_NTS);
    open = SQL_SUCCEEDED(rc);
    if (!open) ADD_FAILURE() << "connect " << b.dsn << ": " << diagnostic(SQL_HANDLE_DBC, dbc);
  }
  ~Connection() {
    // ODBC does not free a handle that is still connected, nor an environment that still has
    // connections, hence this order.
    if (open) SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

} // namespace

fs::path ownClusterDirectory() { return testDirectory() / "cluster"; }
fs::path proxyDirectory() { return testDirectory() / "proxy"; }

const std::vector<Backend> &allBackends() {
  static const std::vector<Backend> list = makeBackends();
  static const bool schemaMade = [] {
    for (const Backend &b : list)
      if (!b.schema.empty()) {
        // Uses b directly: backendNamed would enter allBackends again while schemaMade is still
        // being initialized.
        execSql(b, "CREATE SCHEMA " + b.schema);
        // Registered after list was built, so at exit it runs before list is destroyed and can
        // still look up the backend.
        std::atexit(dropSchema);
      }
    return true;
  }();
  (void)schemaMade;
  return list;
}

const Backend *backendNamed(const std::string &name) {
  for (const Backend &b : allBackends())
    if (b.name == name) return &b;
  return nullptr;
}

void execSql(const Backend &b, std::string_view statement) {
  Connection c(b);
  if (!c.open) return;
  SQLHSTMT s;
  SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &s);
  std::string text(statement);
  SQLRETURN rc = SQLExecDirect(s, (SQLCHAR *)text.c_str(), SQL_NTS);
  // SQL_NO_DATA is what an update or delete that matches no row returns, so it is no failure.
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) ADD_FAILURE() << text << ": " << diagnostic(SQL_HANDLE_STMT, s);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
}

std::string querySql(const Backend &b, std::string_view statement) {
  Connection c(b);
  if (!c.open) return "(no connection)";
  SQLHSTMT s;
  SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &s);
  std::string text(statement), result;
  // Gives the first column of the first row as text. Errors and an empty result come back as text
  // too, so a failed comparison shows the reason.
  if (!SQL_SUCCEEDED(SQLExecDirect(s, (SQLCHAR *)text.c_str(), SQL_NTS))) {
    result = "(error) " + diagnostic(SQL_HANDLE_STMT, s);
  } else if (!SQL_SUCCEEDED(SQLFetch(s))) {
    result = "(no row)";
  } else {
    char value[4096];
    SQLLEN indicator = 0;
    SQLGetData(s, 1, SQL_C_CHAR, value, sizeof value, &indicator);
    result = indicator == SQL_NULL_DATA ? "NULL" : value;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  return result;
}

struct HeldTransaction::Handles {
  Connection connection;
  explicit Handles(const Backend &b) : connection(b) {}
};

// All statements share one connection. The transaction is begun by its own SQL text, and its locks
// last until the destructor rolls it back.
HeldTransaction::HeldTransaction(const Backend &b, const std::vector<std::string> &statements)
    : handles_(new Handles(b)) {
  for (const std::string &text : statements) {
    SQLHSTMT s;
    SQLAllocHandle(SQL_HANDLE_STMT, handles_->connection.dbc, &s);
    SQLRETURN rc = SQLExecDirect(s, (SQLCHAR *)text.c_str(), SQL_NTS);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) ADD_FAILURE() << text << ": " << diagnostic(SQL_HANDLE_STMT, s);
    SQLFreeHandle(SQL_HANDLE_STMT, s);
  }
}

HeldTransaction::~HeldTransaction() {
  SQLHSTMT s;
  SQLAllocHandle(SQL_HANDLE_STMT, handles_->connection.dbc, &s);
  SQLExecDirect(s, (SQLCHAR *)"ROLLBACK", SQL_NTS);
  SQLFreeHandle(SQL_HANDLE_STMT, s);
  delete handles_;
}

std::string runDbPage(const Backend &b, std::string_view page, const std::function<void(Configuration &)> &configure) {
  ParseFixture fixture;
  setOptionFromText(fixture.config, Option::Datasource, b.dsn);
  setOptionFromText(fixture.config, Option::Write, "1");
  // Runs after the defaults, so a caller can override them.
  if (configure) configure(fixture.config);
  return runPageIn(fixture, page);
}

int openDescriptors() {
  int count = 0;
  // The count includes the two dot entries and the descriptor of this listing, so only differences
  // between two calls mean something.
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++count;
    closedir(d);
  }
  return count;
}

std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // The bytes malloc has handed out and not got back; a sanitizer build replaces malloc and needs
  // its own counter.
  return mallinfo2().uordblks;
#endif
}
