#include "db/connection_pool.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "db/database_state.h"

namespace {

using Clock = std::chrono::steady_clock;

struct IdleConnection {
  std::string dataSource, user, password;
  PoolUse use;
  std::unique_ptr<OdbcRecord> odbc;
  Clock::time_point idleSince;

  bool matches(const PoolKey &key) const {
    return use == key.use && dataSource == key.dataSource && user == key.user && password == key.password;
  }
};

struct Pool {
  std::mutex lock;
  std::vector<IdleConnection> idle; // the most recently returned last
};

Pool &pool() {
  static Pool *kept = new Pool; // outlives the static destructors of the drivers
  return *kept;
}

bool expired(const IdleConnection &c, Clock::time_point now) {
  return now - c.idleSince > kPoolIdleLimit || now - c.odbc->opened > kPoolAgeLimit;
}

// Closes what is past its time. A connection of another process (this one
// forked) is forgotten without a word to its server: the socket is the
// parent's.
void sweep(std::vector<IdleConnection> &idle, Clock::time_point now) {
  pid_t self = getpid();
  std::erase_if(idle, [&](const IdleConnection &c) { return c.odbc->owner != self || expired(c, now); });
}

bool answers(OdbcRecord &odbc) {
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (SQL_SUCCEEDED(SQLGetConnectAttr(odbc.connection, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
      dead == SQL_CD_TRUE)
    return false;
  SQLHSTMT statement = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, odbc.connection, &statement))) return false;
  bool ok = SQL_SUCCEEDED(SQLExecDirect(statement, reinterpret_cast<SQLCHAR *>(const_cast<char *>("SELECT 1")), SQL_NTS));
  SQLFreeHandle(SQL_HANDLE_STMT, statement);
  return ok;
}

} // namespace

std::unique_ptr<OdbcRecord> takePooledConnection(const PoolKey &key) {
  Pool &p = pool();
  for (;;) {
    std::unique_ptr<OdbcRecord> odbc;
    Clock::time_point idleSince;
    {
      std::lock_guard guard(p.lock);
      Clock::time_point now = Clock::now();
      sweep(p.idle, now);
      auto found = std::find_if(p.idle.rbegin(), p.idle.rend(), [&](const IdleConnection &c) { return c.matches(key); });
      if (found == p.idle.rend()) return nullptr;
      odbc = std::move(found->odbc);
      idleSince = found->idleSince;
      p.idle.erase(std::next(found).base());
    }
    if (Clock::now() - idleSince <= kPoolCheckAfter || answers(*odbc)) return odbc;
    // A dead one closes here; the next may still answer.
  }
}

void keepPooledConnection(const PoolKey &key, std::unique_ptr<OdbcRecord> odbc) {
  Pool &p = pool();
  std::unique_ptr<OdbcRecord> closing; // closed outside the lock
  std::lock_guard guard(p.lock);
  Clock::time_point now = Clock::now();
  sweep(p.idle, now);
  std::size_t kept = std::count_if(p.idle.begin(), p.idle.end(), [&](const IdleConnection &c) { return c.matches(key); });
  if (kept >= kPoolIdlePerKey || now - odbc->opened > kPoolAgeLimit) {
    closing = std::move(odbc);
    return;
  }
  p.idle.push_back({std::string(key.dataSource), std::string(key.user), std::string(key.password), key.use,
                    std::move(odbc), now});
}

void closePooledConnections(const PoolKey &key) {
  Pool &p = pool();
  std::lock_guard guard(p.lock);
  std::erase_if(p.idle, [&](const IdleConnection &c) { return c.matches(key); });
}

std::size_t pooledConnectionCount() {
  Pool &p = pool();
  std::lock_guard guard(p.lock);
  return p.idle.size();
}
