// The database layer: one ODBC connection per request, opened with the
// settings of the configuration in force, statements run directly (queries)
// or prepared with bound parameters (updates), rows fetched column by column
// into one tuple, commit and rollback, and the text of the last error.
//
// Two levels: the session level (DatabaseState: connection parameters, a
// status code, the query-tag state) and the ODBC level (OdbcRecord: the
// handles). Failures are recorded, never thrown: callers ask dbStatus after
// each step and raise the database error themselves.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

struct RequestContext;

constexpr int kQueryStackEntries = 50;
constexpr std::size_t kErrorTextLimit = 535; // the error text record holds 536 bytes with its NUL

// Status codes of the session level besides 0 (success) and 1 (the last
// ODBC call failed).
constexpr int kStatusNoConnection = 4;
constexpr int kStatusNoDatabase = 6;

// What a statement slot is used for.
enum class SlotUse : std::uint8_t { Free, Query, Update, Catalog };

struct StatementSlot {
  SQLHSTMT statement = SQL_NULL_HSTMT;
  SlotUse use = SlotUse::Free;
};

// The handles of one connection. Owns them: destroying the record frees
// every statement, disconnects and leaves the process-wide lock (in the
// process that connected; a forked child leaves the parent's connection
// alone).
struct OdbcRecord {
  SQLHENV environment = SQL_NULL_HENV;
  SQLHDBC connection = SQL_NULL_HDBC;
  SQLHSTMT current = SQL_NULL_HSTMT; // the statement error texts are read for
  bool connectionOpen = false;       // SQLConnect succeeded
  bool autocommit = false;
  int isolation = 0;
  bool canDescribeParam = false;
  bool staticCursors = false;
  std::vector<StatementSlot> slots;
  SQLRETURN lastReturn = SQL_SUCCESS;
  std::unique_lock<std::mutex> serialized; // held from connect to disconnect with `dbserialize`
  // ---- kept across requests (connection_pool.h)
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  pid_t owner = getpid();
  SQLULEN initialIsolation = 0; // as the driver reported it after connecting; 0 unknown
  // Clears what a page left in the server's session; empty when the server
  // has no such statement (then `sessionState` decides).
  std::string resetStatement;
  bool postgresReset = false; // it is PostgreSQL's own (kPostgresReset)
  bool looksUpTransactions = false; // the server tells what became of a transaction by its id (dbCommit)
  unsigned lockTimeout = 0; // the session store's: lock_timeout in force on the connection (ms), 0 the server's
  // ---- this request's use
  bool reused = false;               // taken from the pool
  int statementsTaken = 0;
  bool sessionState = false;         // a statement may have left state that nothing clears
  bool ownTransaction = false;       // with autocommit on, a statement may have begun a transaction

  OdbcRecord() = default;
  OdbcRecord(const OdbcRecord &) = delete;
  OdbcRecord &operator=(const OdbcRecord &) = delete;
  ~OdbcRecord();
};

// One column of a running query.
struct ResultColumn {
  const char *name;     // as the driver gave it (pool)
  SQLSMALLINT sqlType;
  ValueType type;       // Integer, Real, Boolean or String
  char *buffer;         // String columns: the value's bytes (pool), reused by every row
  SQLLEN size;          // the buffer's size
  // Fetched in blocks: the column's values of every row of the block, each
  // `size` bytes apart (a String's bytes, an SQLINTEGER, a double or a bit),
  // and their lengths or SQL_NULL_DATA.
  char *block;
  SQLLEN *indicators;
};

// The columns of a running query and the tuple its rows are fetched into:
// one field per column, named after it.
struct ResultDescription {
  int columnCount = 0;
  ResultColumn *columns = nullptr;
  Tuple *row = nullptr; // one holder is the description's own
  // Rows fetched in blocks of `blockRows` with the columns bound (0: row by
  // row, each value with SQLGetData). A value longer than its bound buffer
  // ends the blocks: from its row on the rows come one at a time.
  SQLULEN blockRows = 0;
  SQLULEN *fetched = nullptr; // rows in the current block (pool: the driver writes it)
  SQLULEN blockNext = 0;      // the next of them to hand out
  SQLULEN rowsBefore = 0;     // rows of the result before the current block
  SQLUSMALLINT *rowStatus = nullptr;
};

// A running query: its statement slot; none when nothing runs.
using QueryHandle = std::optional<std::size_t>;

struct DatabaseState {
  // ---- session level
  bool connected = false;
  // The page names a data source that is connected at its first statement,
  // so a page that runs none never needs its database.
  bool connectPending = false;
  bool databaseSelected = false;
  bool keepOpen = false;
  bool writeAllowed = false;
  bool optimizeConnect = false;
  int status = 0;
  long long rowsChanged = -1; // by the last update; -1 when unknown
  std::string dataSource, user, password;
  // The rest of the settings of the connect, for a fresh connection in its
  // place (reconnectAfterLostConnection).
  bool autocommit = false;
  int isolation = 0;
  bool pooled = false;
  std::string resetSetting;
  std::optional<std::string> databaseName;
  std::unique_ptr<OdbcRecord> odbc;
  // ---- the error text, built at most once per request
  bool errorTextBuilt = false;
  bool errorLocked = false; // the error means somebody else holds the data
  std::string errorText;
  // ---- the query tags
  int transactionMark = 0; // 1: commit at the end
  int queryDepth = 0;
  Tuple *queryStack[kQueryStackEntries] = {};
  const ResultDescription *columnQuery = nullptr; // the query whose head or column section runs
  int currentColumn = -1;                         // its column, or -1 for none
  // ---- the session store (session_table.h)
  struct SessionLock {
    std::unique_ptr<OdbcRecord> odbc; // the store's connection while it holds a record's lock
    bool onPage = false;              // or the page's transaction holds it (the store is the page's database)
    std::string name;                 // the record
    std::string dataSource, user, password; // the store's pool key
  } sessionLock;
  std::string sessionStoreError;
};

void createDatabaseState(RequestContext &ctx);
// Rolls back and closes a connection still open (a request that ended
// early), then frees the record.
void releaseDatabaseState(RequestContext &ctx);
DatabaseState &databaseState(RequestContext &ctx);

// ---- session level

struct ConnectParameters {
  std::string_view dataSource, user, password;
  bool writeAllowed = false;
  bool optimizeConnect = false;
  bool autocommit = false;
  int isolation = 0;  // 0 default, 1..4 read uncommitted .. serializable
  bool serialize = false;
  bool pool = false;           // take the connection from the pool, give it back at the end
  std::string_view reset;      // the statement that clears a reused connection; empty: the built-in one
};

void dbConnect(RequestContext &ctx, const ConnectParameters &p);
void dbSelectDatabase(RequestContext &ctx, std::string_view name);
QueryHandle dbQuery(RequestContext &ctx, const char *statement);
// Null `row` in the result when the description failed.
ResultDescription dbDescribe(RequestContext &ctx, QueryHandle query);
// 1 when a row was fetched, 0 at the end or on an error (see dbStatus).
int dbNextRow(RequestContext &ctx, QueryHandle query, ResultDescription &description);
void dbCloseQuery(RequestContext &ctx, QueryHandle query);
// Prepares, binds the fields of `parameters` to the markers in order (markers
// beyond the fields get SQL NULL) and executes.
void dbUpdate(RequestContext &ctx, const char *statement, const Tuple *parameters);
// On a server that looks transactions up (PostgreSQL 10 and later), a
// commit whose answer is lost with the connection is looked up on a fresh
// one: the status says what the server did, also then.
void dbCommit(RequestContext &ctx);
void dbRollback(RequestContext &ctx);
void dbDisconnect(RequestContext &ctx);
void dbClose(RequestContext &ctx);
// After the page's commit or rollback succeeded: the connection goes back to
// the pool cleared of what the page left, or closes when that fails or the
// pool is off.
void dbRelease(RequestContext &ctx);
// After a statement failed: when it was the first on a connection taken
// from the pool and that connection has died (the server restarted or ended
// it), the pool's other idle connections of the key close too and a fresh
// connection takes its place; true when the statement should run again.
bool reconnectAfterLostConnection(RequestContext &ctx);
// Notes a statement a page runs: on a server without a reset statement, one
// that may leave session state (a temporary table, PRAGMA, ATTACH, an
// explicit transaction or savepoint) keeps the connection out of the pool;
// on PostgreSQL with autocommit on, one that may begin a transaction has it
// rolled back before the reset.
void noteStatement(RequestContext &ctx, std::string_view statement);
// 4 not connected, 6 no database selected, 1 the last ODBC call failed (an
// error or an invalid handle), else 0.
int dbStatus(RequestContext &ctx);
const char *dbErrorText(RequestContext &ctx);

// ---- ODBC level, used by the session level and the catalog built-ins

// A statement of its own on the connection, made the current one; none when
// it cannot be allocated (the failure is recorded).
std::optional<std::size_t> takeStatement(RequestContext &ctx, SlotUse use);
SQLHSTMT statementOf(RequestContext &ctx, std::size_t slot);
void dropStatement(RequestContext &ctx, std::size_t slot);
// True for SQL_SUCCESS and SQL_SUCCESS_WITH_INFO.
bool succeeded(SQLRETURN rc);
// The first diagnostic record of a handle: false when it has none (or no
// handle).
bool firstDiagnostic(SQLSMALLINT type, SQLHANDLE handle, SQLCHAR state[6], SQLINTEGER &native, SQLCHAR *message,
                     SQLSMALLINT size);
// Allocates the handles of a fresh record and connects it to the data
// source: the return of the first call that failed, else SQLConnect's. The
// connection handle is null when a call before SQLConnect failed.
SQLRETURN connectRecord(OdbcRecord &odbc, std::string_view dataSource, std::string_view user,
                        std::string_view password);
// Records the return code of an ODBC call; true for success (with or without
// info).
bool recordReturn(RequestContext &ctx, SQLRETURN rc);

// Whether an SQLSTATE (with the driver's native code) says that somebody
// else holds the data: lock and serialization conflicts, lock time-outs.
bool isLockedState(std::string_view sqlState, SQLINTEGER nativeError);

// Connects the page's data source when it waits for its first statement
// (connectPageDatabase); a failure is the database error "Connect".
void connectPendingPageDatabase(RequestContext &ctx);
