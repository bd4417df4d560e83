// Configuration files and the lists of the ODBC driver manager: readini,
// writeini (each also with a leading underscore), readodbcdrv and
// readodbcdsn. All are refused in secure mode.
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <string_view>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "config/ini_tuple.h"
#include "core/pool.h"

namespace {

constexpr char kReadiniNeedsString[] = "Argument of readini must be a string";

// Descriptions and names are read into buffers large enough for any the
// driver manager keeps, so none comes out cut.
constexpr SQLSMALLINT kListTextSize = 1024;

// readini(path): the korvex.ini of path's directory as a tuple.
void builtinReadini(RequestContext &ctx, int count, StackSlot *args) {
  refuseInSecureMode(ctx);
  const Value &path = args[0].value;
  if (path.type != ValueType::String) builtinError(ctx, kReadiniNeedsString);
  Value result = readIni(ctx, bytesOf(path));
  result.flags |= kTemporary;
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

// writeini(config): rewrites the file the tuple came from; Integer 0.
void builtinWriteini(RequestContext &ctx, int count, StackSlot *args) {
  refuseInSecureMode(ctx);
  writeIni(ctx, args[0].value);
  releaseArguments(ctx, count, args, 0);
  setResult(args, integerValue(0));
}

// An ODBC environment handle that frees itself.
class OdbcEnvironment {
public:
  OdbcEnvironment() {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle_))) handle_ = SQL_NULL_HENV;
    else SQLSetEnvAttr(handle_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  ~OdbcEnvironment() {
    if (handle_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, handle_);
  }
  OdbcEnvironment(const OdbcEnvironment &) = delete;
  OdbcEnvironment &operator=(const OdbcEnvironment &) = delete;
  SQLHENV get() const { return handle_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HENV; }

private:
  SQLHENV handle_ = SQL_NULL_HENV;
};

// Reads one entry of a list into `text` with the given direction; false at
// the end of the list or on an error.
using ListFetch = bool (*)(SQLHENV env, SQLUSMALLINT direction, SQLCHAR *text, SQLSMALLINT &length);

bool fetchDriver(SQLHENV env, SQLUSMALLINT direction, SQLCHAR *text, SQLSMALLINT &length) {
  SQLCHAR attributes[kListTextSize];
  SQLSMALLINT attributesLength = 0;
  return SQL_SUCCEEDED(
      SQLDrivers(env, direction, text, kListTextSize, &length, attributes, kListTextSize, &attributesLength));
}

bool fetchDataSource(SQLHENV env, SQLUSMALLINT direction, SQLCHAR *text, SQLSMALLINT &length) {
  SQLCHAR description[kListTextSize];
  SQLSMALLINT descriptionLength = 0;
  return SQL_SUCCEEDED(
      SQLDataSources(env, direction, text, kListTextSize, &length, description, kListTextSize, &descriptionLength));
}

// The whole list from `first` on, as a tuple of unnamed Strings; Null when
// the driver manager cannot be reached.
Value listOf(RequestContext &ctx, ListFetch fetch, SQLUSMALLINT first) {
  OdbcEnvironment env;
  if (!env) return nullValue();
  Value result;
  Tuple *t = newTupleValue(ctx, result);
  SQLCHAR text[kListTextSize];
  SQLSMALLINT length = 0;
  for (SQLUSMALLINT direction = first; fetch(env.get(), direction, text, length); direction = SQL_FETCH_NEXT) {
    const char *bytes = reinterpret_cast<const char *>(text);
    std::string_view name(bytes, strnlen(bytes, sizeof text));
    StringRef s = dupString(ctx, name.data(), static_cast<std::uint32_t>(name.size()));
    appendField(ctx, t, kNoIdent)->value = stringValue(s.bytes, s.length);
  }
  result.flags = kTemporary;
  return result;
}

// readodbcdrv(): the descriptions of the installed drivers.
void builtinReadodbcdrv(RequestContext &ctx, int, StackSlot *args) {
  refuseInSecureMode(ctx);
  setResult(args, listOf(ctx, fetchDriver, SQL_FETCH_FIRST));
}

// readodbcdsn(): the names of the system data sources.
void builtinReadodbcdsn(RequestContext &ctx, int, StackSlot *args) {
  refuseInSecureMode(ctx);
  setResult(args, listOf(ctx, fetchDataSource, SQL_FETCH_FIRST_SYSTEM));
}

} // namespace

extern const BuiltinEntry kConfigBuiltins[] = {
    {"readini", builtinReadini, 1, 1, ""},
    {"_readini", builtinReadini, 1, 1, ""},
    {"writeini", builtinWriteini, 1, 1, ""},
    {"_writeini", builtinWriteini, 1, 1, ""},
    {"readodbcdrv", builtinReadodbcdrv, 0, 0, ""},
    {"_readodbcdrv", builtinReadodbcdrv, 0, 0, ""},
    {"readodbcdsn", builtinReadodbcdsn, 0, 0, ""},
    {"_readodbcdsn", builtinReadodbcdsn, 0, 0, ""},
    {"", nullptr, 0, 0, nullptr},
};
