// Arbitrary bytes as a page value written into statement text: the literal
// must be one SQL string literal that SQLite reads back as the value (up to
// a NUL, with control bytes as blanks) and nothing after it. Anything else
// would let a visitor's input change a statement.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "interp/sql_literal.h"
#include "server/context_setup.h"

namespace {

constexpr std::size_t kLongestValue = 4096;

std::string literalOf(const std::string &value) {
  auto ctx = createContext();
  std::string literal;
  useCollectingSink(*ctx, literal);
  writeSqlLiteral(*ctx, value.c_str());
  destroyContext(std::move(ctx));
  return literal;
}

std::string expectedText(std::string value) {
  value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
  for (char &c : value)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return value;
}

sqlite3 *database() {
  static sqlite3 *db = [] {
    sqlite3 *d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK) std::abort();
    return d;
  }();
  return db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kLongestValue) return 0;
  std::string value(reinterpret_cast<const char *>(data), size);
  std::string statement = "SELECT " + literalOf(value);
  sqlite3_stmt *s = nullptr;
  const char *tail = nullptr;
  // One complete statement of one column, nothing left over.
  if (sqlite3_prepare_v2(database(), statement.c_str(), -1, &s, &tail) != SQLITE_OK || !s || *tail != '\0')
    std::abort();
  if (sqlite3_column_count(s) != 1 || sqlite3_step(s) != SQLITE_ROW) std::abort();
  std::string read(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), sqlite3_column_bytes(s, 0));
  if (read != expectedText(value)) std::abort();
  sqlite3_finalize(s);
  return 0;
}
