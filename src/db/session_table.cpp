#include "db/session_table.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <set>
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

// The store's lock wait for one statement in the page's transaction, and
// the page's own set back after it.
constexpr char kSetPageLockWait[] = "WITH before AS MATERIALIZED (SELECT current_setting('lock_timeout') AS t) "
                                    "SELECT t, set_config('lock_timeout', ?, true) FROM before";
constexpr char kRestorePageLockWait[] = "SELECT set_config('lock_timeout', ?, true)";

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

// The stores whose table this process made or found. A page's transaction
// cannot make it (its commit is the page's): a connection of the store's
// own does, first.
class TablesMade {
public:
  bool has(const StoreSettings &settings) {
    std::lock_guard guard(lock_);
    return made_.count(key(settings)) != 0;
  }
  void add(const StoreSettings &settings) {
    std::lock_guard guard(lock_);
    made_.insert(key(settings));
  }

private:
  static std::string key(const StoreSettings &settings) { return settings.dataSource + '\n' + settings.user; }
  std::mutex lock_;
  std::set<std::string> made_;
};

TablesMade &tablesMade() {
  static TablesMade *kept = new TablesMade;
  return *kept;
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
  if (!makeTable(*odbc, failure)) return nullptr;
  tablesMade().add(settings);
  return odbc;
}

// Seconds since 1970 as the store gives them; none for anything else, such
// as the NULL of a row written into a table made by hand.
std::optional<std::int64_t> secondsOf(std::string_view text) {
  std::int64_t seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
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

// Runs a query of one text parameter; the first column of its first row in
// `out`.
bool selectText(OdbcRecord &odbc, const char *sql, std::string_view parameter, std::string &out, Failure &failure) {
  Statement select(odbc, failure);
  select.text(parameter);
  return select.run(sql) && select.fetch() && select.column(1, SQL_C_CHAR, out);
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

// Runs a statement of an image and a name (for an empty image, the
// record's deletion); the rows it changed in `rows`.
RecordResult putImage(OdbcRecord &odbc, const char *sql, std::string_view name, std::span<const std::uint8_t> image,
                      Failure &failure, SQLLEN *rows = nullptr) {
  Statement statement(odbc, failure);
  if (!image.empty()) statement.bytes(image);
  statement.text(name);
  if (!statement.run(image.empty() ? kDeleteRecord : sql)) return busyOrFailed(failure);
  if (rows) *rows = statement.rowCount();
  return RecordResult::Done;
}

// The same, committed.
RecordResult writeImage(OdbcRecord &odbc, const char *sql, std::string_view name, std::span<const std::uint8_t> image,
                        Failure &failure, SQLLEN *rows = nullptr) {
  RecordResult result = putImage(odbc, sql, name, image, failure, rows);
  if (result != RecordResult::Done) return result;
  return endTransaction(odbc, SQL_COMMIT, failure) ? RecordResult::Done : RecordResult::Failed;
}

// The page's connection when the page's transaction carries the session:
// the store is the page's database (the same data source, user and
// password) and the page commits at its end under read committed or less
// (under a stricter isolation the page's snapshot would refuse a record
// that another request wrote since it began). Null otherwise.
OdbcRecord *pageTransaction(RequestContext &ctx) {
  constexpr int kReadCommitted = 2;
  StoreSettings store = storeSettings(ctx);
  DatabaseState &db = databaseState(ctx);
  // A page that ran no statement yet connects its database for the store
  // that is that database, and only for it.
  if (db.connectPending) {
    const Configuration &config = *ctx.env->configuration;
    auto setting = [&](Option option) { return std::string(config.text(option).value_or("")); };
    if (store.dataSource == setting(Option::Datasource) && store.user == setting(Option::User) &&
        store.password == setting(Option::Passwd))
      connectPendingPageDatabase(ctx);
  }
  if (!db.connected || !db.odbc || db.odbc->autocommit || db.odbc->isolation > kReadCommitted) return nullptr;
  bool same = store.dataSource == db.dataSource && store.user == db.user && store.password == db.password;
  return same ? db.odbc.get() : nullptr;
}

// Runs `work` in the page's transaction; nothing is committed. With a
// `waitMilliseconds`, a record's lock is waited for that long, and the
// page's own lock wait is set back after the work. A Busy or Failed end
// ends the page, and the transaction goes with it.
template <class Work>
RecordResult inPageTransaction(RequestContext &ctx, OdbcRecord &page, std::optional<unsigned> waitMilliseconds,
                               const Work &work) {
  // Made by a connection of the store's own, whose failure is recorded.
  if (!tablesMade().has(storeSettings(ctx)) &&
      onStoreConnection(ctx, [](OdbcRecord &, Failure &) { return RecordResult::Done; }) != RecordResult::Done)
    return RecordResult::Failed;
  // The page's connection ran statements: it is cleared before it is kept,
  // and never replaced by a fresh one while the transaction holds a lock.
  ++page.statementsTaken;
  Failure failure;
  RecordResult result = RecordResult::Failed;
  std::string before;
  if (!waitMilliseconds) {
    result = work(page, failure);
  } else if (selectText(page, kSetPageLockWait, std::to_string(*waitMilliseconds ? *waitMilliseconds : 1), before,
                        failure)) {
    result = work(page, failure);
    std::string ignored;
    bool ended = result == RecordResult::Busy || result == RecordResult::Failed;
    if (!ended && !selectText(page, kRestorePageLockWait, before, ignored, failure)) result = RecordResult::Failed;
  }
  if (result == RecordResult::Failed) databaseState(ctx).sessionStoreError = failure.text;
  return result;
}

} // namespace

RecordResult lockSessionRecord(RequestContext &ctx, std::string_view name, unsigned waitMilliseconds,
                               std::vector<std::uint8_t> &image) {
  releaseSessionRecord(ctx);
  DatabaseState &db = databaseState(ctx);
  db.sessionLock.name = name;
  if (OdbcRecord *page = pageTransaction(ctx)) {
    RecordResult result = inPageTransaction(ctx, *page, waitMilliseconds, [&](OdbcRecord &odbc, Failure &failure) {
      return selectImage(odbc, kLockRecord, name, image, failure);
    });
    db.sessionLock.onPage = result == RecordResult::Done;
    return result;
  }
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
  if (db.sessionLock.onPage) {
    db.sessionLock.onPage = false;
    if (!db.connected || !db.odbc) {
      db.sessionStoreError = "the page's connection, which holds the record, is closed";
      return RecordResult::Failed;
    }
    return inPageTransaction(ctx, *db.odbc, std::nullopt, [&](OdbcRecord &odbc, Failure &failure) {
      return putImage(odbc, kReplaceRecord, db.sessionLock.name, image, failure);
    });
  }
  if (!db.sessionLock.odbc) return RecordResult::Missing;
  Failure failure;
  RecordResult result = writeImage(*db.sessionLock.odbc, kReplaceRecord, db.sessionLock.name, image, failure);
  giveBackHeld(db.sessionLock, result == RecordResult::Done);
  if (result == RecordResult::Done) return result;
  db.sessionStoreError = failure.text;
  return RecordResult::Failed;
}

void releaseSessionRecord(RequestContext &ctx) {
  if (!ctx.database) return;
  DatabaseState::SessionLock &held = ctx.database->sessionLock;
  // A lock of the page's transaction goes with its commit or rollback.
  held.onPage = false;
  if (!held.odbc) return;
  Failure failure;
  giveBackHeld(held, endTransaction(*held.odbc, SQL_ROLLBACK, failure));
}

RecordResult storeSessionRecord(RequestContext &ctx, std::string_view name, unsigned waitMilliseconds,
                                std::span<const std::uint8_t> image) {
  if (OdbcRecord *page = pageTransaction(ctx))
    return inPageTransaction(ctx, *page, waitMilliseconds, [&](OdbcRecord &odbc, Failure &failure) {
      return putImage(odbc, kStoreRecord, name, image, failure);
    });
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
        std::optional<std::int64_t> writtenAt = secondsOf(epoch), nowAt = secondsOf(now);
        if (!writtenAt || !nowAt) {
          failure = {"", "the record " + name + " of korvex_sessions has no time of its last write"};
          return RecordResult::Failed;
        }
        if (due(std::string_view(name).substr(prefix.size()), *writtenAt, *nowAt)) old.push_back({name, written});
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
