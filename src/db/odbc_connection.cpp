// The connection: connect and disconnect, transactions, statement slots,
// the status and the error text of the last failure.
#include <dlfcn.h>
#include <link.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <thread>

#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/general.h"
#include "db/connection_pool.h"
#include "db/data_source_check.h"
#include "db/database_state.h"

namespace {

constexpr char kNoDatabaseSelected[] = "No Database Selected";
constexpr char kNoConnection[] = "No Connection to the Database system";
constexpr char kNoOdbcRecord[] = "no database connection";
constexpr char kNoError[] = "No error occurred";

// Only one request at a time holds a connection when `dbserialize` is on.
std::mutex &serializeLock() {
  static std::mutex lock;
  return lock;
}

// The driver manager unloads a driver at the disconnect and loads it again
// at the next connect: a dlopen, its symbols resolved and the driver started
// anew for every page, and drivers that load the installer library
// themselves (SQLite's) lose its ini cache every time. Every library loaded
// by a connect is therefore held loaded for the rest of the process.
void keepLoadedLibraries() {
  static std::mutex lock;
  static std::set<std::string> held;
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::string> loaded;
  dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *names) {
        if (info->dlpi_name && *info->dlpi_name)
          static_cast<std::vector<std::string> *>(names)->push_back(info->dlpi_name);
        return 0;
      },
      &loaded);
  for (const std::string &name : loaded)
    if (held.insert(name).second) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

constexpr SQLULEN kIsolationLevels[] = {0, SQL_TXN_READ_UNCOMMITTED, SQL_TXN_READ_COMMITTED, SQL_TXN_REPEATABLE_READ,
                                        SQL_TXN_SERIALIZABLE};

// PostgreSQL's session state that a page can leave behind: cursors, the
// role, settings, prepared statements, notifications, advisory locks, cached
// plans, temporary tables and sequences. One round trip; the driver's own
// settings of the connect are set again after it (sessionSettingsReplay).
constexpr char kPostgresReset[] =
    "CLOSE ALL; SET SESSION AUTHORIZATION DEFAULT; RESET ALL; DEALLOCATE ALL; UNLISTEN *; "
    "SELECT pg_advisory_unlock_all(); DISCARD PLANS; DISCARD TEMP; DISCARD SEQUENCES";
// Goes first when a page with autocommit on may have begun a transaction
// itself: the driver's rollback leaves that one alone. Sent with no
// transaction open, it would write a warning to the server's log.
constexpr char kPostgresRollback[] = "ROLLBACK; ";

// Runs a statement on a statement handle of its own and drops it; false
// when it fails.
bool runOwnStatement(OdbcRecord &odbc, const std::string &text) {
  SQLHSTMT statement = SQL_NULL_HSTMT;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, odbc.connection, &statement))) return false;
  SQLRETURN rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR *>(const_cast<char *>(text.c_str())), SQL_NTS);
  bool ok = succeeded(rc) || rc == SQL_NO_DATA;
  while (ok && (rc = SQLMoreResults(statement)) != SQL_NO_DATA) ok = succeeded(rc);
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return ok;
}

// A quoted SQL string literal.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// What the driver set in the session when it connected (and the data
// source's own connect settings), as one statement that sets it again:
// RESET ALL undoes it. Empty when nothing was set or it cannot be read.
std::string sessionSettingsReplay(OdbcRecord &odbc) {
  SQLHSTMT statement = SQL_NULL_HSTMT;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, odbc.connection, &statement))) return {};
  std::string replay;
  const char query[] = "SELECT name, setting FROM pg_settings WHERE source = 'session'";
  if (succeeded(SQLExecDirect(statement, reinterpret_cast<SQLCHAR *>(const_cast<char *>(query)), SQL_NTS))) {
    char name[256], setting[4096];
    SQLLEN nameLength = 0, settingLength = 0;
    while (succeeded(SQLFetch(statement)) &&
           succeeded(SQLGetData(statement, 1, SQL_C_CHAR, name, sizeof name, &nameLength)) &&
           succeeded(SQLGetData(statement, 2, SQL_C_CHAR, setting, sizeof setting, &settingLength))) {
      if (nameLength < 0 || settingLength < 0) continue;
      replay += replay.empty() ? "SELECT " : ", ";
      replay += "set_config(" + literal(name) + ", " + literal(setting) + ", false)";
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return replay;
}

// How a reused connection is cleared: the data source's own statement when
// it has one, PostgreSQL's; else none.
std::string resetStatementFor(OdbcRecord &odbc, std::string_view configured) {
  if (!configured.empty()) return std::string(configured);
  char dbms[64] = "";
  SQLSMALLINT length = 0;
  if (!succeeded(SQLGetInfo(odbc.connection, SQL_DBMS_NAME, dbms, sizeof dbms, &length)) ||
      std::string_view(dbms) != "PostgreSQL")
    return {};
  std::string replay = sessionSettingsReplay(odbc);
  odbc.postgresReset = true;
  return std::string(kPostgresReset) + (replay.empty() ? "" : "; " + replay);
}

// PostgreSQL 10 and later tell what became of a transaction by its id.
bool looksUpTransactions(OdbcRecord &odbc) {
  char name[64] = "", version[64] = "";
  SQLSMALLINT length = 0;
  return succeeded(SQLGetInfo(odbc.connection, SQL_DBMS_NAME, name, sizeof name, &length)) &&
         std::string_view(name) == "PostgreSQL" &&
         succeeded(SQLGetInfo(odbc.connection, SQL_DBMS_VER, version, sizeof version, &length)) &&
         std::atoi(version) >= 10;
}

// Steps 5, 6 and 9 of a connect on a fresh record; false at the first call
// that fails.
bool openConnection(RequestContext &ctx, OdbcRecord &odbc, const ConnectParameters &p) {
  auto ok = [&ctx](SQLRETURN rc) { return recordReturn(ctx, rc); };
  if (!ok(connectRecord(odbc, p.dataSource, p.user, p.password))) return false;
  keepLoadedLibraries();
  SQLUINTEGER scrollOptions = 0;
  if (!ok(SQLGetInfo(odbc.connection, SQL_SCROLL_OPTIONS, &scrollOptions, sizeof scrollOptions, nullptr)))
    return false;
  odbc.staticCursors = (scrollOptions & SQL_SO_STATIC) != 0;
  SQLUSMALLINT supported = SQL_FALSE;
  if (!ok(SQLGetFunctions(odbc.connection, SQL_API_SQLDESCRIBEPARAM, &supported))) return false;
  odbc.canDescribeParam = supported == SQL_TRUE;
  odbc.looksUpTransactions = looksUpTransactions(odbc);
  if (p.pool) {
    if (!succeeded(SQLGetConnectAttr(odbc.connection, SQL_ATTR_TXN_ISOLATION, &odbc.initialIsolation, 0, nullptr)))
      odbc.initialIsolation = 0;
    odbc.resetStatement = resetStatementFor(odbc, p.reset);
  }
  return true;
}

// Steps 7 and 8: autocommit and isolation as the page's configuration asks,
// on a fresh connection, or on one from the pool where they differ from
// what it has (it comes with autocommit on and the server's isolation).
bool applySessionSettings(RequestContext &ctx, OdbcRecord &odbc, const ConnectParameters &p, bool fresh) {
  auto ok = [&ctx](SQLRETURN rc) { return recordReturn(ctx, rc); };
  auto autocommit = p.autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  if ((fresh || odbc.autocommit != p.autocommit) &&
      !ok(SQLSetConnectAttr(odbc.connection, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(autocommit), 0)))
    return false;
  odbc.autocommit = p.autocommit;
  odbc.isolation = p.isolation;
  return !(p.isolation > 0 && p.isolation <= 4 &&
           !ok(SQLSetConnectAttr(odbc.connection, SQL_ATTR_TXN_ISOLATION,
                                 reinterpret_cast<SQLPOINTER>(kIsolationLevels[p.isolation]), 0)));
}

// What a page left goes before the connection waits for the next page: its
// statements, its transaction (rolled back: switching autocommit on would
// commit it), its session state, its isolation. False when a step fails or
// the state cannot be cleared; the connection then closes.
bool clearForReuse(OdbcRecord &odbc) {
  for (StatementSlot &slot : odbc.slots)
    if (slot.statement) SQLFreeHandle(SQL_HANDLE_STMT, slot.statement);
  odbc.slots.clear();
  odbc.current = SQL_NULL_HSTMT;
  // A page that ran no statement left nothing on the server: its end
  // committed or rolled back already.
  bool used = odbc.statementsTaken > 0;
  if (used && !succeeded(SQLEndTran(SQL_HANDLE_DBC, odbc.connection, SQL_ROLLBACK))) return false;
  if (!odbc.autocommit) {
    if (!succeeded(SQLSetConnectAttr(odbc.connection, SQL_ATTR_AUTOCOMMIT,
                                     reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0)))
      return false;
    odbc.autocommit = true;
  }
  bool reset = used && !odbc.resetStatement.empty();
  std::string statement = odbc.ownTransaction ? kPostgresRollback + odbc.resetStatement : odbc.resetStatement;
  if (odbc.resetStatement.empty() ? odbc.sessionState : reset && !runOwnStatement(odbc, statement)) return false;
  // The reset changed the level behind the driver's back; the driver skips
  // setting a level it believes is set, so it is told through the API.
  if (odbc.initialIsolation != 0 && (reset || odbc.isolation != 0) &&
      !succeeded(SQLSetConnectAttr(odbc.connection, SQL_ATTR_TXN_ISOLATION,
                                   reinterpret_cast<SQLPOINTER>(odbc.initialIsolation), 0)))
    return false;
  odbc.isolation = 0;
  odbc.reused = false;
  odbc.statementsTaken = 0;
  odbc.sessionState = false;
  odbc.ownTransaction = false;
  odbc.lastReturn = SQL_SUCCESS;
  if (odbc.serialized) odbc.serialized.unlock();
  return true;
}

// A connection that the server ended or lost: SQLSTATE class 08, PostgreSQL's
// shutdown states, or what the driver says of it.
bool connectionLost(OdbcRecord &odbc) {
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR message[512] = {};
  if (firstDiagnostic(SQL_HANDLE_STMT, odbc.current, state, native, message, sizeof message) ||
      firstDiagnostic(SQL_HANDLE_DBC, odbc.connection, state, native, message, sizeof message)) {
    std::string_view s(reinterpret_cast<char *>(state));
    if (s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03") return true;
  }
  SQLUINTEGER dead = SQL_CD_FALSE;
  return succeeded(SQLGetConnectAttr(odbc.connection, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
         dead == SQL_CD_TRUE;
}

// The ODBC error text: the first diagnostic of the current statement, the
// connection or the environment, as "native, SQLSTATE, message".
void buildOdbcErrorText(DatabaseState &db) {
  OdbcRecord *odbc = db.odbc.get();
  if (!odbc) {
    db.errorText = kNoOdbcRecord;
    return;
  }
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLCHAR message[512] = {};
  bool found = firstDiagnostic(SQL_HANDLE_STMT, odbc->current, state, native, message, sizeof message) ||
               firstDiagnostic(SQL_HANDLE_DBC, odbc->connection, state, native, message, sizeof message) ||
               firstDiagnostic(SQL_HANDLE_ENV, odbc->environment, state, native, message, sizeof message);
  if (!found) {
    db.errorText = kNoError;
    return;
  }
  char text[kErrorTextLimit + 1];
  std::snprintf(text, sizeof text, "%d, %6s, %s", static_cast<int>(native), reinterpret_cast<char *>(state),
                reinterpret_cast<char *>(message));
  db.errorText = text;
  db.errorLocked = isLockedState(reinterpret_cast<char *>(state), native);
}

// What the error pages show for a database error.
DatabaseReport reportDatabaseError(RequestContext &ctx) {
  const char *text = dbErrorText(ctx);
  return {text, databaseState(ctx).errorLocked};
}

// Runs a query on `statement` and reads its first row, its columns as
// text (`row` stays empty when there is none or a column is NULL); the
// return of the call that failed, else SQL_SUCCESS.
SQLRETURN firstRow(SQLHSTMT statement, const std::string &text, SQLUSMALLINT columns, std::vector<std::string> &row) {
  row.clear();
  SQLRETURN rc = SQLExecDirect(statement, reinterpret_cast<SQLCHAR *>(const_cast<char *>(text.c_str())), SQL_NTS);
  if (!succeeded(rc)) return rc;
  if ((rc = SQLFetch(statement)) == SQL_NO_DATA) return SQL_SUCCESS;
  if (!succeeded(rc)) return rc;
  for (SQLUSMALLINT column = 1; column <= columns; ++column) {
    char value[64];
    SQLLEN length = 0;
    if (!succeeded(rc = SQLGetData(statement, column, SQL_C_CHAR, value, sizeof value, &length))) return rc;
    if (length < 0) {
      row.clear();
      break;
    }
    row.emplace_back(value);
  }
  return SQL_SUCCESS;
}

// The same on a statement of its own; empty when it fails.
std::vector<std::string> firstRow(OdbcRecord &odbc, const std::string &text, SQLUSMALLINT columns) {
  SQLHSTMT statement = SQL_NULL_HSTMT;
  std::vector<std::string> row;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, odbc.connection, &statement))) return row;
  if (!succeeded(firstRow(statement, text, columns, row))) row.clear();
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return row;
}

// The transaction a commit ends, by its id and its server process.
struct OpenTransaction {
  std::uint64_t id = 0;
  std::string process;
};

// Read before the commit on a server that looks transactions up; none when
// the transaction wrote nothing (a lost commit then loses nothing). False
// when the query failed (its failure recorded): the commit must not be
// tried then, for the driver may take a connection it found broken for one
// without a transaction and report its commit done.
bool readOpenTransaction(RequestContext &ctx, std::optional<OpenTransaction> &open) {
  OdbcRecord &odbc = *databaseState(ctx).odbc;
  if (!odbc.looksUpTransactions || odbc.autocommit || odbc.statementsTaken == 0) return true;
  std::optional<std::size_t> slot = takeStatement(ctx, SlotUse::Query);
  if (!slot) return false;
  std::vector<std::string> row;
  if (!recordReturn(ctx, firstRow(statementOf(ctx, *slot), "SELECT txid_current_if_assigned()::text, "
                                  "pg_backend_pid()::text", 2, row)))
    return false; // the statement stays: the error text is read from it
  dropStatement(ctx, *slot);
  OpenTransaction read;
  if (!row.empty() && std::from_chars(row[0].data(), row[0].data() + row[0].size(), read.id).ec == std::errc()) {
    read.process = row[1];
    open = read;
  }
  return true;
}

enum class Outcome { Committed, Aborted, Unknown };

// A server process still in the transaction gets this long to end after
// it was told to.
constexpr int kOutcomeLooks = 100;
constexpr std::chrono::milliseconds kOutcomePause{20};

// What the server did with a transaction whose commit failed, asked on a
// fresh connection: the answer of a commit that the server carried out may
// have been lost with the connection. A server process still in the
// transaction has not noticed that its client is gone (the commit never
// reached it): it is ended, which aborts the transaction, and the status is
// asked again. Unknown when the server cannot be asked.
Outcome outcomeOf(const DatabaseState &db, const OpenTransaction &open) {
  OdbcRecord fresh;
  if (!succeeded(connectRecord(fresh, db.dataSource, db.user, db.password))) return Outcome::Unknown;
  const std::string status = "SELECT txid_status(" + std::to_string(open.id) + ")";
  // Only that process, and only while it is in that transaction (a 32-bit
  // id there).
  const std::string end = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = " + open.process +
                          " AND backend_xid::text = '" + std::to_string(open.id & 0xffffffffu) + "'";
  for (int look = 0; look < kOutcomeLooks; ++look) {
    std::vector<std::string> row = firstRow(fresh, status, 1);
    if (row.empty()) return Outcome::Unknown;
    if (row[0] == "committed") return Outcome::Committed;
    if (row[0] == "aborted") return Outcome::Aborted;
    if (row[0] != "in progress") return Outcome::Unknown;
    if (look == 0) runOwnStatement(fresh, end);
    std::this_thread::sleep_for(kOutcomePause);
  }
  return Outcome::Unknown;
}

// A fresh connection in place of the request's record; false (status: no
// connection) when it cannot be made. The record stays until the request
// ends: the error text is read from its handles.
bool connectFresh(RequestContext &ctx, DatabaseState &db, const ConnectParameters &p,
                  std::unique_lock<std::mutex> serialized) {
  db.odbc = std::make_unique<OdbcRecord>();
  db.odbc->serialized = std::move(serialized);
  // A data source whose settings would not reach its driver is refused
  // before the driver opens some other database.
  if (DataSourceCheck check = checkDataSource(p.dataSource); check.finding == DataSourceFinding::Wrong) {
    db.errorText = check.text;
    db.errorTextBuilt = true;
  } else if (openConnection(ctx, *db.odbc, p) && applySessionSettings(ctx, *db.odbc, p, true)) {
    return true;
  }
  db.status = kStatusNoConnection;
  db.connected = false;
  return false;
}

} // namespace

OdbcRecord::~OdbcRecord() {
  if (owner != getpid()) return;
  for (StatementSlot &slot : slots)
    if (slot.statement) SQLFreeHandle(SQL_HANDLE_STMT, slot.statement);
  if (connectionOpen) SQLDisconnect(connection);
  if (connection) SQLFreeHandle(SQL_HANDLE_DBC, connection);
  if (environment) SQLFreeHandle(SQL_HANDLE_ENV, environment);
}

void createDatabaseState(RequestContext &ctx) {
  ctx.database = new DatabaseState;
  ctx.errors->databaseReport = reportDatabaseError;
}

void releaseDatabaseState(RequestContext &ctx) {
  if (!ctx.database) return;
  if (ctx.database->keepOpen) {
    dbRollback(ctx);
    if (dbStatus(ctx) == 0) dbRelease(ctx);
    else dbClose(ctx);
  }
  delete ctx.database;
  ctx.database = nullptr;
}

DatabaseState &databaseState(RequestContext &ctx) { return *ctx.database; }

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

bool firstDiagnostic(SQLSMALLINT type, SQLHANDLE handle, SQLCHAR state[6], SQLINTEGER &native, SQLCHAR *message,
                     SQLSMALLINT size) {
  if (!handle) return false;
  SQLSMALLINT length = 0;
  return succeeded(SQLGetDiagRec(type, handle, 1, state, &native, message, size, &length));
}

SQLRETURN connectRecord(OdbcRecord &odbc, std::string_view dataSource, std::string_view user,
                        std::string_view password) {
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &odbc.environment);
  if (succeeded(rc))
    rc = SQLSetEnvAttr(odbc.environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (succeeded(rc)) rc = SQLAllocHandle(SQL_HANDLE_DBC, odbc.environment, &odbc.connection);
  if (!succeeded(rc)) return rc;
  std::string source(dataSource), name(user), secret(password);
  auto text = [](std::string &s) { return reinterpret_cast<SQLCHAR *>(s.data()); };
  rc = SQLConnect(odbc.connection, text(source), SQL_NTS, text(name), SQL_NTS, text(secret), SQL_NTS);
  odbc.connectionOpen = succeeded(rc);
  return rc;
}

bool recordReturn(RequestContext &ctx, SQLRETURN rc) {
  if (OdbcRecord *odbc = databaseState(ctx).odbc.get()) odbc->lastReturn = rc;
  return succeeded(rc);
}

bool isLockedState(std::string_view sqlState, SQLINTEGER nativeError) {
  // Serialization failure, a deadlock, a lock not available (PostgreSQL), a
  // time-out (a lock wait that ran out); SQLite reports busy (5) and locked
  // (6) under the general error state.
  static constexpr std::string_view kLockedStates[] = {"40001", "40P01", "55P03", "HYT00"};
  for (std::string_view s : kLockedStates)
    if (sqlState == s) return true;
  bool general = sqlState == "HY000" || sqlState == "S1000";
  return general && (nativeError == 5 || nativeError == 6);
}

void dbConnect(RequestContext &ctx, const ConnectParameters &p) {
  DatabaseState &db = databaseState(ctx);
  db.status = 0;
  db.databaseSelected = false;
  if (db.keepOpen && p.optimizeConnect && db.dataSource == p.dataSource && db.user == p.user &&
      db.password == p.password) {
    db.writeAllowed = p.writeAllowed;
    return;
  }
  if (db.keepOpen) dbDisconnect(ctx);
  db.dataSource = p.dataSource;
  db.user = p.user;
  db.password = p.password;
  db.writeAllowed = p.writeAllowed;
  db.optimizeConnect = p.optimizeConnect;
  db.autocommit = p.autocommit;
  db.isolation = p.isolation;
  db.pooled = p.pool;
  db.resetSetting = p.reset;
  std::unique_lock<std::mutex> serialized;
  if (p.serialize) serialized = std::unique_lock<std::mutex>(serializeLock());
  if (p.pool) {
    db.odbc = takePooledConnection({p.dataSource, p.user, p.password});
    if (db.odbc && !applySessionSettings(ctx, *db.odbc, p, false)) db.odbc.reset();
    if (db.odbc) {
      db.odbc->reused = true;
      db.odbc->serialized = std::move(serialized);
    }
  }
  if (!db.odbc && !connectFresh(ctx, db, p, std::move(serialized))) return;
  db.connected = db.keepOpen = true;
}

void dbSelectDatabase(RequestContext &ctx, std::string_view name) {
  DatabaseState &db = databaseState(ctx);
  db.status = 0;
  if (db.databaseName && *db.databaseName == name) {
    db.databaseSelected = true;
    return;
  }
  db.databaseName = std::string(name);
  // ODBC has no database selection: a data source is one database.
  db.databaseSelected = db.odbc != nullptr;
}

void dbCommit(RequestContext &ctx) {
  DatabaseState &db = databaseState(ctx);
  db.status = 0;
  if (!db.connected) return;
  std::optional<OpenTransaction> open;
  if (!readOpenTransaction(ctx, open)) return;
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, db.odbc->connection, SQL_COMMIT);
  if (!succeeded(rc) && open && outcomeOf(db, *open) == Outcome::Committed) rc = SQL_SUCCESS;
  recordReturn(ctx, rc);
}

void dbRollback(RequestContext &ctx) {
  DatabaseState &db = databaseState(ctx);
  db.status = 0;
  if (db.connected) recordReturn(ctx, SQLEndTran(SQL_HANDLE_DBC, db.odbc->connection, SQL_ROLLBACK));
}

void dbDisconnect(RequestContext &ctx) {
  DatabaseState &db = databaseState(ctx);
  db.status = 0;
  if (!db.connected) return;
  db.odbc.reset(); // frees the statements, disconnects, leaves the lock
  db.connected = db.keepOpen = false;
}

void dbClose(RequestContext &ctx) {
  if (databaseState(ctx).keepOpen) dbDisconnect(ctx);
}

void dbRelease(RequestContext &ctx) {
  DatabaseState &db = databaseState(ctx);
  db.status = 0;
  if (!db.connected) return;
  std::unique_ptr<OdbcRecord> odbc = std::move(db.odbc);
  db.connected = db.keepOpen = false;
  if (db.pooled && clearForReuse(*odbc)) keepPooledConnection({db.dataSource, db.user, db.password}, std::move(odbc));
}

bool reconnectAfterLostConnection(RequestContext &ctx) {
  DatabaseState &db = databaseState(ctx);
  OdbcRecord *odbc = db.odbc.get();
  if (!odbc || !odbc->reused || odbc->statementsTaken != 1 || dbStatus(ctx) != 1 || !connectionLost(*odbc))
    return false;
  closePooledConnections({db.dataSource, db.user, db.password});
  ConnectParameters p;
  p.dataSource = db.dataSource;
  p.user = db.user;
  p.password = db.password;
  p.autocommit = db.autocommit;
  p.isolation = db.isolation;
  p.pool = db.pooled;
  p.reset = db.resetSetting;
  return connectFresh(ctx, db, p, std::move(odbc->serialized)); // the dead one closes here
}

namespace {

// Whether the statement holds one of the words (any case), as a word.
bool hasWord(std::string_view statement, std::span<const std::string_view> words) {
  auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::size_t at = 0;
  while (at < statement.size()) {
    while (at < statement.size() && !isWordChar(statement[at])) ++at;
    std::size_t end = at;
    while (end < statement.size() && isWordChar(statement[end])) ++end;
    std::string_view word = statement.substr(at, end - at);
    for (std::string_view w : words)
      if (equalsIgnoringCase(word, w)) return true;
    at = end;
  }
  return false;
}

} // namespace

void noteStatement(RequestContext &ctx, std::string_view statement) {
  OdbcRecord *odbc = databaseState(ctx).odbc.get();
  if (!odbc) return;
  static constexpr std::string_view kStateWords[] = {"TEMP", "TEMPORARY", "PRAGMA", "ATTACH", "BEGIN", "SAVEPOINT"};
  // With autocommit on, PostgreSQL opens a transaction block only for BEGIN
  // and START TRANSACTION.
  static constexpr std::string_view kTransactionWords[] = {"BEGIN", "START"};
  if (odbc->resetStatement.empty()) {
    if (!odbc->sessionState) odbc->sessionState = hasWord(statement, kStateWords);
  } else if (odbc->postgresReset && odbc->autocommit && !odbc->ownTransaction) {
    odbc->ownTransaction = hasWord(statement, kTransactionWords);
  }
}

int dbStatus(RequestContext &ctx) {
  DatabaseState &db = databaseState(ctx);
  if (!db.connected) return kStatusNoConnection;
  if (db.status == kStatusNoDatabase) return kStatusNoDatabase;
  SQLRETURN last = db.odbc ? db.odbc->lastReturn : SQL_SUCCESS;
  return last == SQL_ERROR || last == SQL_INVALID_HANDLE ? 1 : 0;
}

const char *dbErrorText(RequestContext &ctx) {
  DatabaseState &db = databaseState(ctx);
  if (db.status == kStatusNoDatabase) return kNoDatabaseSelected;
  if (!db.connected && db.status != kStatusNoConnection) return kNoConnection;
  if (!db.errorTextBuilt) {
    buildOdbcErrorText(db);
    db.errorTextBuilt = true;
  }
  return db.errorText.c_str();
}

std::optional<std::size_t> takeStatement(RequestContext &ctx, SlotUse use) {
  DatabaseState &db = databaseState(ctx);
  OdbcRecord &odbc = *db.odbc;
  std::size_t slot = 0;
  while (slot < odbc.slots.size() && odbc.slots[slot].statement) ++slot;
  if (slot == odbc.slots.size()) odbc.slots.emplace_back();
  SQLHSTMT statement = SQL_NULL_HSTMT;
  if (!recordReturn(ctx, SQLAllocHandle(SQL_HANDLE_STMT, odbc.connection, &statement))) return std::nullopt;
  odbc.slots[slot] = {statement, use};
  odbc.current = statement;
  ++odbc.statementsTaken;
  return slot;
}

SQLHSTMT statementOf(RequestContext &ctx, std::size_t slot) {
  OdbcRecord *odbc = databaseState(ctx).odbc.get();
  return odbc && slot < odbc->slots.size() ? odbc->slots[slot].statement : SQL_NULL_HSTMT;
}

void dropStatement(RequestContext &ctx, std::size_t slot) {
  OdbcRecord *odbc = databaseState(ctx).odbc.get();
  if (!odbc || slot >= odbc->slots.size() || !odbc->slots[slot].statement) return;
  StatementSlot &s = odbc->slots[slot];
  recordReturn(ctx, SQLFreeHandle(SQL_HANDLE_STMT, s.statement));
  if (odbc->current == s.statement) odbc->current = SQL_NULL_HSTMT;
  s = StatementSlot{};
}
