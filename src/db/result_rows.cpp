// Statements: queries run directly and their rows fetched into one tuple,
// updates prepared with bound parameters.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "core/idents.h"
#include "core/pool.h"
#include "core/runtime_error.h"
#include "db/database_state.h"

namespace {

constexpr char kTruncationUnexpected[] =
    "unexpected result while getting remainder of truncated data with ODBC function SQLGetData";
constexpr SQLSMALLINT kNameBufferSize = 1024;
// Text columns declared this long or longer start with a small buffer that
// grows to the longest value fetched.
constexpr SQLULEN kLongColumn = 32768;
constexpr SQLULEN kLongColumnStart = 10;
// Rows come in blocks of up to this many, their bound buffers this big
// together at the most; fewer than kFewestBlockRows are not worth a block.
constexpr SQLULEN kBlockRows = 64;
constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr SQLULEN kFewestBlockRows = 8;

ValueType valueTypeOf(SQLSMALLINT sqlType) {
  switch (sqlType) {
  case SQL_BIT: return ValueType::Boolean;
  case SQL_TINYINT:
  case SQL_BIGINT:
  case SQL_INTEGER:
  case SQL_SMALLINT: return ValueType::Integer;
  case SQL_FLOAT:
  case SQL_REAL:
  case SQL_DOUBLE: return ValueType::Real;
  default: return ValueType::String;
  }
}

// Binary data arrives as hexadecimal characters.
bool isBinary(SQLSMALLINT sqlType) {
  return sqlType == SQL_BINARY || sqlType == SQL_VARBINARY || sqlType == SQL_LONGVARBINARY;
}

// The statement's diagnostics include SQLSTATE 01004, data truncated.
bool truncated(SQLHSTMT statement) {
  SQLCHAR state[6];
  SQLINTEGER native;
  SQLSMALLINT length;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLRETURN rc = SQLGetDiagRec(SQL_HANDLE_STMT, statement, i, state, &native, nullptr, 0, &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return false;
    if (std::memcmp(state, "01004", 5) == 0) return true;
  }
}

// Stores `v` into the row's field of column i; a page that removed fields
// from the row loses nothing else.
void setColumn(RequestContext &ctx, Tuple *row, int i, const Value &v) {
  if (i >= row->count) return;
  Value &field = row->fields[i].value;
  if (needsRelease(field)) releaseValue(ctx, field);
  field = v;
}

// A fixed-size column: Integer, Real or Boolean. False on an ODBC error.
bool fetchScalar(RequestContext &ctx, SQLHSTMT statement, int i, const ResultColumn &column, Value &out) {
  SQLINTEGER integer = 0;
  double real = 0;
  unsigned char bit = 0;
  SQLLEN indicator = 0;
  SQLRETURN rc;
  switch (column.type) {
  case ValueType::Integer: rc = SQLGetData(statement, i + 1, SQL_C_LONG, &integer, 0, &indicator); break;
  case ValueType::Real: rc = SQLGetData(statement, i + 1, SQL_C_DOUBLE, &real, 0, &indicator); break;
  default: rc = SQLGetData(statement, i + 1, SQL_C_BIT, &bit, 0, &indicator); break;
  }
  recordReturn(ctx, rc);
  if (rc == SQL_ERROR) return false;
  if (indicator == SQL_NULL_DATA) out = nullValue();
  else if (column.type == ValueType::Integer) out = integerValue(integer);
  else if (column.type == ValueType::Real) out = realValue(real);
  else out = booleanValue(bit != 0);
  return true;
}

// A text column into its buffer. A value longer than the buffer comes in
// pieces: the buffer grows to the length the driver announces (and stays
// that big for the following rows), and the next piece is written over the
// NUL that ended the previous one. False on an ODBC error.
bool fetchText(RequestContext &ctx, SQLHSTMT statement, int i, ResultColumn &column, Value &out) {
  SQLLEN have = 0;
  SQLLEN room = isBinary(column.sqlType) && column.size > 1 ? column.size - 1 : column.size;
  for (;;) {
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(statement, i + 1, SQL_C_CHAR, column.buffer + have, room, &indicator);
    recordReturn(ctx, rc);
    if (rc == SQL_ERROR) return false;
    if (rc == SQL_NO_DATA) indicator = 0; // the previous piece was the last
    if (indicator == SQL_NULL_DATA) {
      out = nullValue();
      return true;
    }
    if (rc == SQL_SUCCESS_WITH_INFO && truncated(statement)) {
      // A driver that cannot tell the full length gets a doubled buffer.
      if (indicator != SQL_NO_TOTAL && indicator < room) runtimeError(ctx, kTruncationUnexpected);
      have += room - 1;
      SQLLEN need = indicator == SQL_NO_TOTAL ? 2 * column.size : have + (indicator - (room - 1)) + 1;
      if (need < 0 || need > static_cast<SQLLEN>(kMaxStringLength)) runtimeError(ctx, kTruncationUnexpected);
      column.buffer = static_cast<char *>(poolGrow(ctx, column.buffer, static_cast<std::size_t>(column.size),
                                                   static_cast<std::size_t>(need)));
      column.size = need;
      room = need - have;
      continue;
    }
    if (indicator < 0 || indicator >= room) indicator = room > 0 ? room - 1 : 0;
    SQLLEN length = have + indicator;
    if (column.sqlType == SQL_CHAR)
      while (length > 0 && column.buffer[length - 1] == ' ') --length;
    column.buffer[length] = '\0';
    out = stringValue(length ? column.buffer : nullptr, static_cast<std::uint32_t>(length));
    return true;
  }
}

} // namespace

namespace {

// The current row's values, each with SQLGetData; 0 on an ODBC error.
int readRow(RequestContext &ctx, SQLHSTMT s, ResultDescription &d) {
  for (int i = 0; i < d.columnCount; ++i) {
    ResultColumn &c = d.columns[i];
    Value v;
    bool ok = c.type == ValueType::String ? fetchText(ctx, s, i, c, v) : fetchScalar(ctx, s, i, c, v);
    if (!ok) return 0;
    setColumn(ctx, d.row, i, v);
  }
  return 1;
}

SQLSMALLINT boundType(const ResultColumn &c) {
  switch (c.type) {
  case ValueType::Integer: return SQL_C_LONG;
  case ValueType::Real: return SQL_C_DOUBLE;
  case ValueType::Boolean: return SQL_C_BIT;
  default: return SQL_C_CHAR;
  }
}

SQLLEN boundSize(const ResultColumn &c) {
  switch (c.type) {
  case ValueType::Integer: return sizeof(SQLINTEGER);
  case ValueType::Real: return sizeof(double);
  case ValueType::Boolean: return 1;
  default: return c.size;
  }
}

// Back to one row at a time: the blocks' bindings go. The statement stays
// positioned where it is.
void unbindBlocks(SQLHSTMT s, ResultDescription &d) {
  SQLFreeStmt(s, SQL_UNBIND);
  SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
  SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
  SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
  d.blockRows = 0;
}

// Binds every column to an array of rows where the driver fetches blocks on
// a scrollable cursor (a value longer than its buffer is fetched again from
// its row on, one row at a time). Nothing changes when it cannot.
void bindBlocks(RequestContext &ctx, SQLHSTMT s, ResultDescription &d) {
  DatabaseState &db = databaseState(ctx);
  if (!db.odbc || !db.odbc->staticCursors) return;
  std::size_t rowBytes = 0;
  for (int i = 0; i < d.columnCount; ++i) rowBytes += static_cast<std::size_t>(boundSize(d.columns[i])) + sizeof(SQLLEN);
  SQLULEN rows = std::min<SQLULEN>(kBlockRows, kBlockBytes / rowBytes);
  if (rows < kFewestBlockRows) return;
  SQLULEN granted = 0;
  d.rowStatus = poolNew<SQLUSMALLINT>(ctx, rows);
  auto *fetched = poolNew<SQLULEN>(ctx);
  *fetched = 0;
  bool ok = SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0)) &&
            SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0)) &&
            SQL_SUCCEEDED(SQLGetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, &granted, 0, nullptr)) && granted == rows &&
            SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, d.rowStatus, 0)) &&
            SQL_SUCCEEDED(SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, fetched, 0));
  for (int i = 0; ok && i < d.columnCount; ++i) {
    ResultColumn &c = d.columns[i];
    c.block = static_cast<char *>(poolAlloc(ctx, static_cast<std::size_t>(boundSize(c)) * rows));
    c.indicators = poolNew<SQLLEN>(ctx, rows);
    ok = SQL_SUCCEEDED(SQLBindCol(s, i + 1, boundType(c), c.block, boundSize(c), c.indicators));
  }
  d.blockRows = rows;
  d.fetched = fetched;
  if (!ok) unbindBlocks(s, d);
}

// The value of column `c` in row `k` of the block.
Value blockValue(const ResultColumn &c, SQLULEN k) {
  SQLLEN indicator = c.indicators[k];
  if (indicator == SQL_NULL_DATA) return nullValue();
  char *at = c.block + k * static_cast<SQLULEN>(boundSize(c));
  switch (c.type) {
  case ValueType::Integer: {
    SQLINTEGER n;
    std::memcpy(&n, at, sizeof n);
    return integerValue(n);
  }
  case ValueType::Real: {
    double r;
    std::memcpy(&r, at, sizeof r);
    return realValue(r);
  }
  case ValueType::Boolean: return booleanValue(*at != 0);
  default: {
    SQLLEN length = indicator;
    if (c.sqlType == SQL_CHAR)
      while (length > 0 && at[length - 1] == ' ') --length;
    at[length] = '\0';
    return stringValue(length ? at : nullptr, static_cast<std::uint32_t>(length));
  }
  }
}

// The next row of the block, fetching the next block when this one is
// used up. A String longer than its buffer sends this row and the rest
// through SQLGetData, from the row's position on.
int nextBlockRow(RequestContext &ctx, SQLHSTMT s, ResultDescription &d) {
  if (d.blockNext >= *d.fetched) {
    d.rowsBefore += *d.fetched;
    *d.fetched = 0;
    d.blockNext = 0;
    SQLRETURN rc = SQLFetchScroll(s, SQL_FETCH_NEXT, 0);
    recordReturn(ctx, rc);
    if (rc == SQL_ERROR || rc == SQL_NO_DATA || rc == SQL_INVALID_HANDLE || *d.fetched == 0) return 0;
  }
  SQLULEN k = d.blockNext;
  if (d.rowStatus[k] == SQL_ROW_ERROR) {
    recordReturn(ctx, SQL_ERROR);
    return 0;
  }
  for (int i = 0; i < d.columnCount; ++i) {
    const ResultColumn &c = d.columns[i];
    SQLLEN indicator = c.indicators[k];
    if (c.type == ValueType::String && (indicator == SQL_NO_TOTAL || indicator >= c.size)) {
      auto position = static_cast<SQLLEN>(d.rowsBefore + k + 1);
      unbindBlocks(s, d);
      SQLRETURN rc = SQLFetchScroll(s, SQL_FETCH_ABSOLUTE, position);
      recordReturn(ctx, rc);
      if (rc == SQL_ERROR || rc == SQL_NO_DATA || rc == SQL_INVALID_HANDLE) return 0;
      return readRow(ctx, s, d);
    }
  }
  for (int i = 0; i < d.columnCount; ++i) setColumn(ctx, d.row, i, blockValue(d.columns[i], k));
  ++d.blockNext;
  return 1;
}

} // namespace

namespace {

QueryHandle executeQuery(RequestContext &ctx, const char *statement) {
  DatabaseState &db = databaseState(ctx);
  db.status = 0;
  if (!db.connected) return std::nullopt;
  if (!db.databaseSelected) {
    db.status = kStatusNoDatabase;
    return std::nullopt;
  }
  std::optional<std::size_t> slot = takeStatement(ctx, SlotUse::Query);
  if (!slot) return std::nullopt;
  SQLHSTMT s = statementOf(ctx, *slot);
  if (db.odbc->staticCursors &&
      !recordReturn(ctx, SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0)))
    return slot;
  SQLRETURN rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR *>(const_cast<char *>(statement)), SQL_NTS);
  recordReturn(ctx, rc);
  return slot;
}

} // namespace

QueryHandle dbQuery(RequestContext &ctx, const char *statement) {
  connectPendingPageDatabase(ctx);
  noteStatement(ctx, statement);
  QueryHandle query = executeQuery(ctx, statement);
  if (reconnectAfterLostConnection(ctx)) query = executeQuery(ctx, statement);
  return query;
}

ResultDescription dbDescribe(RequestContext &ctx, QueryHandle query) {
  databaseState(ctx).status = 0;
  ResultDescription d;
  SQLHSTMT s = query ? statementOf(ctx, *query) : SQL_NULL_HSTMT;
  if (!s) return d;
  SQLSMALLINT count = 0;
  if (!recordReturn(ctx, SQLNumResultCols(s, &count))) return d;
  Value row;
  Tuple *t = newTupleValue(ctx, row, count > 0 ? count : 1);
  auto *columns = poolNew<ResultColumn>(ctx, count > 0 ? count : 1);
  // Long and binary columns come in pieces: their rows are fetched one by one.
  bool bindable = true;
  for (SQLSMALLINT i = 0; i < count; ++i) {
    SQLCHAR name[kNameBufferSize];
    SQLSMALLINT nameLength = 0, decimals = 0, nullable = 0;
    SQLULEN size = 0;
    ResultColumn &c = columns[i];
    SQLRETURN rc = SQLDescribeCol(s, i + 1, name, kNameBufferSize, &nameLength, &c.sqlType, &size, &decimals, &nullable);
    if (!recordReturn(ctx, rc)) return d;
    std::size_t length = nameLength < kNameBufferSize ? nameLength : std::strlen(reinterpret_cast<char *>(name));
    c.name = static_cast<const char *>(poolDup(ctx, name, length, length + 1));
    const_cast<char *>(c.name)[length] = '\0';
    c.type = valueTypeOf(c.sqlType);
    Field *field = appendField(ctx, t, internIdent(ctx, c.name, length));
    c.block = nullptr;
    c.indicators = nullptr;
    if (c.type != ValueType::String) {
      c.buffer = nullptr;
      c.size = 0;
      field->value = makeValue(c.type);
      continue;
    }
    if (size >= kLongColumn) {
      size = kLongColumnStart;
      bindable = false;
    }
    if (isBinary(c.sqlType)) bindable = false;
    c.size = static_cast<SQLLEN>(size + 1);
    c.buffer = static_cast<char *>(poolAlloc(ctx, c.size));
    c.buffer[0] = '\0';
    field->value = stringValue(nullptr, 0);
  }
  d.columnCount = count;
  d.columns = columns;
  d.row = t;
  if (bindable && count > 0) bindBlocks(ctx, s, d);
  return d;
}

int dbNextRow(RequestContext &ctx, QueryHandle query, ResultDescription &d) {
  databaseState(ctx).status = 0;
  SQLHSTMT s = query ? statementOf(ctx, *query) : SQL_NULL_HSTMT;
  if (!s || !d.row) return 0;
  if (d.blockRows > 0) return nextBlockRow(ctx, s, d);
  SQLRETURN rc = SQLFetch(s);
  recordReturn(ctx, rc);
  if (rc == SQL_ERROR || rc == SQL_NO_DATA || rc == SQL_INVALID_HANDLE) return 0;
  return readRow(ctx, s, d);
}

void dbCloseQuery(RequestContext &ctx, QueryHandle query) {
  databaseState(ctx).status = 0;
  if (query) dropStatement(ctx, *query);
}

namespace {

// The storage a bound parameter points to until the statement has run.
struct BoundValue {
  SQLINTEGER integer = 0;
  double real = 0;
  SQLLEN indicator = 0;
};

// How one value is bound: its C type, buffer and length, and the SQL type
// assumed when the driver cannot describe the marker.
struct Binding {
  SQLSMALLINT cType;
  SQLSMALLINT sqlType;
  SQLPOINTER data;
  SQLLEN length;
  SQLULEN size;
};

Binding bindingOf(const Value &v, BoundValue &bound) {
  switch (v.type) {
  case ValueType::Integer:
    bound.integer = v.integer;
    bound.indicator = 0;
    return {SQL_C_LONG, SQL_INTEGER, &bound.integer, 0, 10};
  case ValueType::Real:
    bound.real = v.real;
    bound.indicator = 0;
    return {SQL_C_DOUBLE, SQL_DOUBLE, &bound.real, 0, 15};
  case ValueType::String:
    bound.indicator = static_cast<SQLLEN>(v.length);
    return {SQL_C_CHAR, SQL_LONGVARCHAR, const_cast<char *>(v.bytes ? v.bytes : ""), static_cast<SQLLEN>(v.length),
            v.length ? v.length : 1};
  default:
    // Null, and the markers the parameter tuple has no value for.
    bound.indicator = SQL_NULL_DATA;
    return {SQL_C_CHAR, SQL_VARCHAR, nullptr, 0, 1};
  }
}

} // namespace

namespace {

void executeUpdate(RequestContext &ctx, const char *statement, const Tuple *parameters) {
  DatabaseState &db = databaseState(ctx);
  db.status = 0;
  db.rowsChanged = -1;
  if (!db.connected) return;
  if (!db.databaseSelected) {
    db.status = kStatusNoDatabase;
    return;
  }
  std::optional<std::size_t> slot = takeStatement(ctx, SlotUse::Update);
  if (!slot) return;
  SQLHSTMT s = statementOf(ctx, *slot);
  if (!recordReturn(ctx, SQLPrepare(s, reinterpret_cast<SQLCHAR *>(const_cast<char *>(statement)), SQL_NTS))) return;
  SQLSMALLINT markers = 0;
  if (!recordReturn(ctx, SQLNumParams(s, &markers))) return;
  std::vector<BoundValue> bound(markers > 0 ? markers : 0);
  for (SQLSMALLINT i = 0; i < markers; ++i) {
    Value v = parameters && i < parameters->count ? parameters->fields[i].value : nullValue();
    Binding b = bindingOf(v, bound[i]);
    SQLSMALLINT sqlType = b.sqlType, digits = 0, nullable = 0;
    SQLULEN size = b.size;
    if (db.odbc->canDescribeParam) {
      if (!recordReturn(ctx, SQLDescribeParam(s, i + 1, &sqlType, &size, &digits, &nullable))) return;
      if (size == 0) size = b.size;
    }
    if (!recordReturn(ctx, SQLBindParameter(s, i + 1, SQL_PARAM_INPUT, b.cType, sqlType, size, digits, b.data,
                                            b.length, &bound[i].indicator)))
      return;
  }
  SQLRETURN rc = SQLExecute(s);
  recordReturn(ctx, rc);
  if (rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) return;
  SQLLEN changed = -1;
  db.rowsChanged = SQL_SUCCEEDED(SQLRowCount(s, &changed)) ? changed : -1;
  dropStatement(ctx, *slot);
}

} // namespace

void dbUpdate(RequestContext &ctx, const char *statement, const Tuple *parameters) {
  connectPendingPageDatabase(ctx);
  noteStatement(ctx, statement);
  executeUpdate(ctx, statement, parameters);
  if (reconnectAfterLostConnection(ctx)) executeUpdate(ctx, statement, parameters);
}
