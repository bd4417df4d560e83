// Arbitrary bytes stored through a bound parameter and read back through
// the SQLite ODBC driver: into a VARCHAR(3) and a CHAR(3) column, whose
// 4-byte buffers make any longer value arrive in pieces. What comes back must
// be what went in (up to its first NUL; a column the driver calls CHAR
// without trailing blanks), and nothing may read or write outside the column
// buffers.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/abort.h"
#include "core/context.h"
#include "core/pool.h"
#include "db/database_state.h"
#include "server/context_setup.h"

namespace {

constexpr std::size_t kLongestValue = 70000;
constexpr char kSource[] = "kvx_fuzz_rows";

// A data source on a database file of this process, made on first use.
void prepareDataSource() {
  static bool done = [] {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("korvex-fuzz-rows-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "odbc.ini") << "[" << kSource << "]\nDriver=SQLite3\nDatabase=" << (dir / "rows.db").string()
                                    << "\n";
    setenv("ODBCINI", (dir / "odbc.ini").c_str(), 1);
    return true;
  }();
  (void)done;
}

bool roundTrip(RequestContext &ctx, const std::string &value) {
  ConnectParameters p;
  p.dataSource = kSource;
  p.autocommit = true;
  dbConnect(ctx, p);
  if (dbStatus(ctx) != 0) std::abort();
  dbSelectDatabase(ctx, "");
  dbUpdate(ctx, "CREATE TABLE IF NOT EXISTS f (v VARCHAR(3), c CHAR(3))", nullptr);
  dbUpdate(ctx, "DELETE FROM f", nullptr);
  Value parameters;
  Tuple *t = newTupleValue(ctx, parameters);
  StringRef s = dupString(ctx, value.data(), static_cast<std::uint32_t>(value.size()));
  appendField(ctx, t, kNoIdent)->value = stringValue(s.bytes, s.length);
  appendField(ctx, t, kNoIdent)->value = stringValue(s.bytes, s.length);
  dbUpdate(ctx, "INSERT INTO f VALUES (?, ?)", t);
  if (dbStatus(ctx) != 0) std::abort();
  QueryHandle q = dbQuery(ctx, "SELECT v, c FROM f");
  ResultDescription d = dbDescribe(ctx, q);
  if (dbStatus(ctx) != 0 || !d.row || d.columnCount != 2) std::abort();
  if (dbNextRow(ctx, q, d) != 1) std::abort();
  auto text = [](const Value &v) { return v.bytes ? std::string(v.bytes, v.length) : std::string(); };
  // Trailing blanks go only where the driver calls the column CHAR (SQLite
  // keeps the text as stored, and calls it VARCHAR).
  std::string trimmed = value;
  while (d.columns[1].sqlType == SQL_CHAR && !trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
  bool same = text(d.row->fields[0].value) == value && text(d.row->fields[1].value) == trimmed;
  if (dbNextRow(ctx, q, d) != 0) std::abort();
  dbCloseQuery(ctx, q);
  dbDisconnect(ctx);
  return same;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kLongestValue) return 0;
  prepareDataSource();
  std::string value(reinterpret_cast<const char *>(data), size);
  value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
  auto ctx = createContext();
  bool same = false;
  try {
    same = roundTrip(*ctx, value);
  } catch (const RequestAborted &) {
    std::abort();
  }
  destroyContext(std::move(ctx));
  if (!same) std::abort();
  return 0;
}
