#include "db/session_table.h"

#include <string>

#include "core/configuration.h"
#include "core/context.h"
#include "db/connection_pool.h"
#include "db/data_source_check.h"
#include "db/database_state.h"

namespace {

// The table is made once: a store that finds it missing makes it under a
// transaction-scoped advisory lock, so of several servers that start
// together one makes it and the others, once it committed, find it made.
// Without the lock two creations run at once and one fails on the catalog.
constexpr char kTableMissing[] = "SELECT (to_regclass('korvex_sessions') IS NULL)::int";
constexpr char kLockCreation[] = "SELECT pg_advisory_xact_lock(7741532137307272037)"; // "korvexse" in ASCII
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS korvex_sessions (name text PRIMARY KEY, image bytea NOT NULL, "
    "written timestamptz NOT NULL)";
constexpr char kLockRecord[] = "SELECT image FROM korvex_sessions WHERE name = ? FOR UPDATE";
// A query, so that no record gives no rows rather than no result.
constexpr char kTakeRecord[] =
    "WITH taken AS (DELETE FROM korvex_sessions WHERE name = ? RETURNING image) SELECT image FROM taken";
constexpr char kReplaceRecord[] = "UPDATE korvex_sessions SET image = ?, written = clock_timestamp() WHERE name = ?";
constexpr char kStoreRecord[] =
    "INSERT INTO korvex_sessions (image, name, written) VALUES (?, ?, clock_timestamp()) "
    "ON CONFLICT (name) DO UPDATE SET image = excluded.image, written = excluded.written";
constexpr char kAddRecord[] =
    "INSERT INTO korvex_sessions (image, name, written) VALUES (?, ?, clock_timestamp()) ON CONFLICT (name) DO NOTHING";
constexpr char kDeleteRecord[] = "DELETE FROM korvex_sessions WHERE name = ?";
constexpr char kListRecords[] =
    "SELECT name, extract(epoch FROM written)::bigint, written::text, extract(epoch FROM clock_timestamp())::bigint "
    "FROM korvex_sessions WHERE starts_with(name, ?)";
// Only if it is still the record that was found old, and not in use.
constexpr char kDeleteOldRecord[] =
    "DELETE FROM korvex_sessions WHERE name IN (SELECT name FROM korvex_sessions WHERE name = ? "
    "AND written = ?::timestamptz FOR UPDATE SKIP LOCKED)";

constexpr char kLockNotAvailable[] = "55P03";

struct StoreSettings {
  std::string dataSource, user, password;
  PoolKey key() const { return {dataSource, user, password, PoolUse::SessionStore}; }
};

StoreSettings storeSettings(const RequestContext &ctx) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  if (!config) return {};
  return {std::string(config->text(Option::Sessiondsn).value_or("")),
          std::string(config->text(Option::Sessionuser).value_or("")),
          std::string(config->text(Option::Sessionpasswd).value_or(""))};
}

// The first diagnostic of a handle, as the SQLSTATE and "SQLSTATE: message".
struct Failure {
  std::string state, text;
};

Failure diagnosticOf(SQLSMALLINT type, SQLHANDLE handle) {
  SQLCHAR state[6] = {}, message[512] = {};
  SQLINTEGER native = 0;
  if (!firstDiagnostic(type, handle, state, native, message, sizeof message)) return {"", "no diagnostic"};
  std::string s(reinterpret_cast<char *>(state));
  return {s, s + ": " + reinterpret_cast<char *>(message)};
}

// One statement with its parameters bound as text or bytes, freed with the
// object. Every call records the failure of the step that failed.
class Statement {
public:
  Statement(OdbcRecord &odbc, Failure &failure) : odbc_(odbc), failure_(failure) {
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, odbc.connection, &handle_))) {
      failure_ = diagnosticOf(SQL_HANDLE_DBC, odbc.connection);
      handle_ = SQL_NULL_HSTMT;
    }
  }
  ~Statement() {
    if (handle_) SQLFreeHandle(SQL_HANDLE_STMT, handle_);
  }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  void text(std::string_view value) { parameters_.push_back({SQL_C_CHAR, SQL_VARCHAR, value.data(), value.size()}); }
  void bytes(std::span<const std::uint8_t> value) {
    parameters_.push_back({SQL_C_BINARY, SQL_LONGVARBINARY, value.data(), value.size()});
  }

  // Binds and runs; false on failure.
  bool run(const char *sql) {
    if (!handle_) return false;
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
      Parameter &p = parameters_[i];
      p.length = static_cast<SQLLEN>(p.size);
      SQLULEN column = p.size ? p.size : 1;
      if (!check(SQLBindParameter(handle_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, p.cType, p.sqlType,
                                  column, 0, const_cast<void *>(p.data), p.length, &p.length)))
        return false;
    }
    SQLRETURN rc = SQLExecDirect(handle_, reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql)), SQL_NTS);
    return rc == SQL_NO_DATA || check(rc);
  }
  // The next row; false at the end or on failure (`failed` tells).
  bool fetch() {
    SQLRETURN rc = SQLFetch(handle_);
    return rc != SQL_NO_DATA && check(rc);
  }
  bool column(SQLUSMALLINT number, SQLSMALLINT type, std::string &out) {
    out.clear();
    char piece[8192];
    for (;;) {
      SQLLEN length = 0;
      SQLRETURN rc = SQLGetData(handle_, number, type, piece, sizeof piece, &length);
      if (rc == SQL_NO_DATA) return true;
      if (!check(rc)) return false;
      if (length == SQL_NULL_DATA) return true;
      std::size_t room = type == SQL_C_CHAR ? sizeof piece - 1 : sizeof piece;
      std::size_t got = length == SQL_NO_TOTAL || static_cast<std::size_t>(length) > room ? room : length;
      out.append(piece, got);
      if (rc == SQL_SUCCESS) return true;
    }
  }
  SQLLEN rowCount() {
    SQLLEN rows = 0;
    return succeeded(SQLRowCount(handle_, &rows)) ? rows : 0;
  }

private:
  struct Parameter {
    SQLSMALLINT cType, sqlType;
    const void *data;
    std::size_t size;
    SQLLEN length = 0;
  };
  bool check(SQLRETURN rc) {
    if (succeeded(rc)) return true;
    failure_ = diagnosticOf(SQL_HANDLE_STMT, handle_);
    return false;
  }
  OdbcRecord &odbc_;
  Failure &failure_;
  SQLHSTMT handle_ = SQL_NULL_HSTMT;
  std::vector<Parameter> parameters_;
};

bool endTransaction(OdbcRecord &odbc, SQLSMALLINT how, Failure &failure) {
  if (succeeded(SQLEndTran(SQL_HANDLE_DBC, odbc.connection, how))) return true;
  failure = diagnosticOf(SQL_HANDLE_DBC, odbc.connection);
  return false;
}

bool runStatement(OdbcRecord &odbc, const char *sql, Failure &failure) {
  Statement statement(odbc, failure);
  return statement.run(sql);
}

// Makes the table when it is missing and commits; false on failure.
bool makeTable(OdbcRecord &odbc, Failure &failure) {
  std::string missing;
  {
    Statement check(odbc, failure);
    if (!check.run(kTableMissing) || !check.fetch() || !check.column(1, SQL_C_CHAR, missing)) return false;
  }
  if (missing == "1" && !(runStatement(odbc, kLockCreation, failure) && runStatement(odbc, kCreateTable, failure)))
    return false;
  return endTransaction(odbc, SQL_COMMIT, failure);
}

// A fresh connection of the store, autocommit off, the table there; null
// when any of it fails.
std::unique_ptr<OdbcRecord> connectStore(const StoreSettings &settings, Failure &failure) {
  if (DataSourceCheck check = checkDataSource(settings.dataSource); check.finding == DataSourceFinding::Wrong) {
    failure = {"", check.text};
    return nullptr;
  }
  auto odbc = std::make_unique<OdbcRecord>();
  if (!succeeded(connectRecord(*odbc, settings.dataSource, settings.user, settings.password))) {
    failure = odbc->connection ? diagnosticOf(SQL_HANDLE_DBC, odbc->connection) : Failure{"", "no ODBC handles"};
    return nullptr;
  }
  if (!succeeded(SQLSetConnectAttr(odbc->connection, SQL_ATTR_AUTOCOMMIT,
                                   reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
    failure = diagnosticOf(SQL_HANDLE_DBC, odbc->connection);
    return nullptr;
  }
  return makeTable(*odbc, failure) ? std::move(odbc) : nullptr;
}

// The server ended or lost the connection.
bool lostConnection(const Failure &failure) {
  return failure.state.starts_with("08") || failure.state.starts_with("57P0");
}

// Runs `work` in a transaction on a connection of the store: one from the
// pool, or a fresh one, and a fresh one once more when a pooled one turns
// out dead. `work` ends its transaction when it succeeds, and a Busy one is
// rolled back here; a connection whose transaction ended goes back to the
// pool unless `keep` takes it. On failure the connection closes (the
// server rolls back).
template <class Work>
RecordResult onStoreConnection(RequestContext &ctx, const Work &work, DatabaseState::SessionLock *keep = nullptr) {
  DatabaseState &db = databaseState(ctx);
  StoreSettings settings = storeSettings(ctx);
  Failure failure;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<OdbcRecord> odbc = attempt == 0 ? takePooledConnection(settings.key()) : nullptr;
    bool reused = odbc != nullptr;
    if (!odbc) odbc = connectStore(settings, failure);
    if (!odbc) break;
    RecordResult result = work(*odbc, failure);
    if (result == RecordResult::Failed) {
      if (reused && lostConnection(failure)) {
        closePooledConnections(settings.key());
        continue;
      }
      break;
    }
    if (result == RecordResult::Busy) {
      if (!endTransaction(*odbc, SQL_ROLLBACK, failure)) break;
    }
    if (keep && result == RecordResult::Done) {
      keep->odbc = std::move(odbc);
      keep->dataSource = settings.dataSource;
      keep->user = settings.user;
      keep->password = settings.password;
    } else {
      keepPooledConnection(settings.key(), std::move(odbc));
    }
    return result;
  }
  db.sessionStoreError = failure.text;
  return RecordResult::Failed;
}

// A lock not given within `waitMilliseconds` is Busy (lock_timeout 0 would
// mean waiting for ever). Set for the connection, and committed at once: a
// rollback of the work must not undo it behind the record's back.
bool setLockWait(OdbcRecord &odbc, unsigned waitMilliseconds, Failure &failure) {
  unsigned wait = waitMilliseconds ? waitMilliseconds : 1;
  if (odbc.lockTimeout == wait) return true;
  std::string set = "SET lock_timeout = " + std::to_string(wait);
  if (!runStatement(odbc, set.c_str(), failure) || !endTransaction(odbc, SQL_COMMIT, failure)) return false;
  odbc.lockTimeout = wait;
  return true;
}

RecordResult busyOrFailed(const Failure &failure) {
  return failure.state == kLockNotAvailable ? RecordResult::Busy : RecordResult::Failed;
}

// Selects the record (locked when `sql` locks it) and reads its image. The
// transaction stays open.
RecordResult selectImage(OdbcRecord &odbc, const char *sql, std::string_view name, std::vector<std::uint8_t> &image,
                         Failure &failure) {
  Statement select(odbc, failure);
  select.text(name);
  if (!select.run(sql)) return busyOrFailed(failure);
  failure = {};
  if (!select.fetch()) return failure.text.empty() ? RecordResult::Missing : RecordResult::Failed;
  std::string bytes;
  if (!select.column(1, SQL_C_BINARY, bytes)) return RecordResult::Failed;
  image.assign(bytes.begin(), bytes.end());
  return RecordResult::Done;
}

// Runs a statement of an image and a name and commits; the rows it changed
// in `rows`.
RecordResult writeImage(OdbcRecord &odbc, const char *sql, std::string_view name, std::span<const std::uint8_t> image,
                        Failure &failure, SQLLEN *rows = nullptr) {
  Statement statement(odbc, failure);
  if (!image.empty()) statement.bytes(image);
  statement.text(name);
  if (!statement.run(image.empty() ? kDeleteRecord : sql)) return busyOrFailed(failure);
  if (rows) *rows = statement.rowCount();
  return endTransaction(odbc, SQL_COMMIT, failure) ? RecordResult::Done : RecordResult::Failed;
}

} // namespace

RecordResult lockSessionRecord(RequestContext &ctx, std::string_view name, unsigned waitMilliseconds,
                               std::vector<std::uint8_t> &image) {
  releaseSessionRecord(ctx);
  DatabaseState &db = databaseState(ctx);
  db.sessionLock.name = name;
  return onStoreConnection(
      ctx,
      [&](OdbcRecord &odbc, Failure &failure) {
        if (!setLockWait(odbc, waitMilliseconds, failure)) return RecordResult::Failed;
        RecordResult result = selectImage(odbc, kLockRecord, name, image, failure);
        if (result == RecordResult::Missing && !endTransaction(odbc, SQL_ROLLBACK, failure)) return RecordResult::Failed;
        return result;
      },
      &db.sessionLock);
}

RecordResult readSessionRecord(RequestContext &ctx, std::string_view name, unsigned waitMilliseconds,
                               std::vector<std::uint8_t> &image) {
  return onStoreConnection(ctx, [&](OdbcRecord &odbc, Failure &failure) {
    if (!setLockWait(odbc, waitMilliseconds, failure)) return RecordResult::Failed;
    RecordResult result = selectImage(odbc, kLockRecord, name, image, failure);
    if (result != RecordResult::Busy && result != RecordResult::Failed && !endTransaction(odbc, SQL_ROLLBACK, failure))
      return RecordResult::Failed;
    return result;
  });
}

RecordResult takeSessionRecord(RequestContext &ctx, std::string_view name, std::vector<std::uint8_t> &image) {
  return onStoreConnection(ctx, [&](OdbcRecord &odbc, Failure &failure) {
    RecordResult result = selectImage(odbc, kTakeRecord, name, image, failure);
    if (result != RecordResult::Failed && !endTransaction(odbc, SQL_COMMIT, failure)) return RecordResult::Failed;
    return result;
  });
}

namespace {

// The held connection goes back to the pool once its transaction ended,
// else it closes.
void giveBackHeld(DatabaseState::SessionLock &held, bool ended) {
  std::unique_ptr<OdbcRecord> odbc = std::move(held.odbc);
  if (ended) keepPooledConnection({held.dataSource, held.user, held.password, PoolUse::SessionStore}, std::move(odbc));
}

} // namespace

RecordResult replaceLockedSessionRecord(RequestContext &ctx, std::span<const std::uint8_t> image) {
  DatabaseState &db = databaseState(ctx);
  if (!db.sessionLock.odbc) return RecordResult::Missing;
  Failure failure;
  RecordResult result = writeImage(*db.sessionLock.odbc, kReplaceRecord, db.sessionLock.name, image, failure);
  giveBackHeld(db.sessionLock, result == RecordResult::Done);
  if (result == RecordResult::Done) return result;
  db.sessionStoreError = failure.text;
  return RecordResult::Failed;
}

void releaseSessionRecord(RequestContext &ctx) {
  if (!ctx.database || !ctx.database->sessionLock.odbc) return;
  DatabaseState::SessionLock &held = ctx.database->sessionLock;
  Failure failure;
  giveBackHeld(held, endTransaction(*held.odbc, SQL_ROLLBACK, failure));
}

RecordResult storeSessionRecord(RequestContext &ctx, std::string_view name, unsigned waitMilliseconds,
                                std::span<const std::uint8_t> image) {
  return onStoreConnection(ctx, [&](OdbcRecord &odbc, Failure &failure) {
    if (!setLockWait(odbc, waitMilliseconds, failure)) return RecordResult::Failed;
    return writeImage(odbc, kStoreRecord, name, image, failure);
  });
}

RecordResult addSessionRecord(RequestContext &ctx, std::string_view name, std::span<const std::uint8_t> image) {
  return onStoreConnection(ctx, [&](OdbcRecord &odbc, Failure &failure) {
    SQLLEN rows = 0;
    RecordResult result = writeImage(odbc, kAddRecord, name, image, failure, &rows);
    return result == RecordResult::Done && rows == 0 ? RecordResult::Busy : result;
  });
}

std::int32_t deleteSessionRecords(RequestContext &ctx, std::string_view prefix,
                                  const std::function<bool(std::string_view, std::int64_t, std::int64_t)> &due) {
  std::int32_t deleted = 0;
  RecordResult result = onStoreConnection(ctx, [&](OdbcRecord &odbc, Failure &failure) {
    struct Old {
      std::string name, written;
    };
    std::vector<Old> old;
    {
      Statement list(odbc, failure);
      list.text(prefix);
      if (!list.run(kListRecords)) return RecordResult::Failed;
      failure = {};
      while (list.fetch()) {
        std::string name, epoch, written, now;
        if (!list.column(1, SQL_C_CHAR, name) || !list.column(2, SQL_C_CHAR, epoch) ||
            !list.column(3, SQL_C_CHAR, written) || !list.column(4, SQL_C_CHAR, now))
          return RecordResult::Failed;
        if (due(std::string_view(name).substr(prefix.size()), std::stoll(epoch), std::stoll(now)))
          old.push_back({name, written});
      }
      if (!failure.text.empty()) return RecordResult::Failed;
    }
    for (const Old &record : old) {
      Statement remove(odbc, failure);
      remove.text(record.name);
      remove.text(record.written);
      if (!remove.run(kDeleteOldRecord)) return RecordResult::Failed;
      deleted += static_cast<std::int32_t>(remove.rowCount());
    }
    return endTransaction(odbc, SQL_COMMIT, failure) ? RecordResult::Done : RecordResult::Failed;
  });
  return result == RecordResult::Done ? deleted : -1;
}

const char *sessionStoreError(RequestContext &ctx) { return databaseState(ctx).sessionStoreError.c_str(); }
