// The databases the tests run against, through the real driver manager and
// real drivers: SQLite (always) and PostgreSQL (when KORVEX_PG_SOCKET names
// the socket directory of a running cluster, as scripts/test.sh arranges).
// Their data sources live in an odbc.ini of the test run, found through
// ODBCINI.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuration.h"

struct Backend {
  std::string name;   // "sqlite" or "postgresql"
  std::string dsn;
  std::string schema; // PostgreSQL: the schema of this test program, which
                      // its connections search (test programs run in parallel)
};

// The data sources, written once per test program.
const std::vector<Backend> &allBackends();
// The backend of that name; the test is skipped when it is not available.
const Backend *backendNamed(const std::string &name);

// Where a test may make a PostgreSQL cluster of its own (scripts/postgres.sh
// start DIR), reached through the data source kvx_pg_own: one it can
// restart without disturbing the other tests.
std::filesystem::path ownClusterDirectory();
// Where a test may put a socket standing for the test cluster's (the
// directory holds ".s.PGSQL.5432"), reached through the data source
// kvx_pg_proxy with the test program's schema.
std::filesystem::path proxyDirectory();

// A test run once per backend (the parameter is its name); skipped when the
// backend is not available. A fixture that adds to SetUp calls this one
// first and returns when the test IsSkipped().
class BackendTest : public testing::TestWithParam<std::string> {
protected:
  const Backend *db = nullptr;
  void SetUp() override {
    db = backendNamed(GetParam());
    if (!db) GTEST_SKIP() << GetParam() << " is not available (KORVEX_PG_SOCKET unset)";
  }
  bool postgres() const { return db->name == "postgresql"; }
};

// Runs statements with autocommit, outside any page; a failure fails the
// test with the driver's message.
void execSql(const Backend &b, std::string_view statement);
// The first column of the first row as text ("NULL" for NULL, "(no row)"
// when there is none).
std::string querySql(const Backend &b, std::string_view statement);

// A connection of its own with an open transaction (autocommit on, the
// statements run in order, e.g. "BEGIN" and a lock), rolled back when it
// goes: another client holding data the pages want.
class HeldTransaction {
public:
  HeldTransaction(const Backend &b, const std::vector<std::string> &statements);
  ~HeldTransaction();
  HeldTransaction(const HeldTransaction &) = delete;
  HeldTransaction &operator=(const HeldTransaction &) = delete;

private:
  struct Handles;
  Handles *handles_;
};

// Compiles and runs a page on the backend (`datasource` set, `write` on)
// and gives what the client received (see builtin_pages.h). `configure`
// may change the configuration first.
std::string runDbPage(const Backend &b, std::string_view page,
                      const std::function<void(Configuration &)> &configure = {});

// Open descriptors of this process.
int openDescriptors();
// Heap bytes in use (from the sanitizer's allocator when there is one).
std::size_t heapInUse();
