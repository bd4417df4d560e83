// Connections kept open across requests, per process. A page's connection
// goes back once its work was committed or rolled back and what it left on
// the server was cleared; the next page with exactly the same data source,
// user and password takes it instead of connecting.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

struct OdbcRecord;

// Pages and the session store never share a connection: the store's keep
// autocommit off and nothing of a page's settings.
enum class PoolUse : unsigned char { Page, SessionStore };

struct PoolKey {
  std::string_view dataSource, user, password;
  PoolUse use = PoolUse::Page;
};

// A connection idle longer than this is checked with a trivial statement
// before a page gets it.
constexpr std::chrono::seconds kPoolCheckAfter{5};
// Idle connections close after this long, every connection at this age.
constexpr std::chrono::seconds kPoolIdleLimit{60};
constexpr std::chrono::minutes kPoolAgeLimit{30};
// Idle connections kept per key at the most.
constexpr std::size_t kPoolIdlePerKey = 4;

// An idle connection of the key, the most recently used first; null when
// there is none. Connections past their time and dead ones close on the way.
std::unique_ptr<OdbcRecord> takePooledConnection(const PoolKey &key);

// Keeps a cleared connection for the key; closes it instead when the key has
// its share of idle connections or the connection is past its age.
void keepPooledConnection(const PoolKey &key, std::unique_ptr<OdbcRecord> odbc);

// Closes every idle connection of the key: their server went away.
void closePooledConnections(const PoolKey &key);

// Idle connections of every key (for tests and benchmarks).
std::size_t pooledConnectionCount();
