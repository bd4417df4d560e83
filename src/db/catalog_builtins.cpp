// The catalog of the connected data source: _dbtables, _dbcolumns,
// _dbprimarykey and _dbforeignkey, each a tuple of rows of named fields,
// read through a statement of its own on the page's connection.
#include <cstring>
#include <functional>
#include <span>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/runtime_error.h"
#include "db/catalog_builtins.h"
#include "db/database_state.h"

namespace {

constexpr char kInvalidTableDescription[] = "Invalid table description";
constexpr SQLLEN kTextBufferSize = 128;

enum class ColumnKind : std::uint8_t {
  Text,          // SQL_C_CHAR; NULL gives Null
  TextNeverNull, // SQL_C_CHAR; NULL gives the empty String
  Long,          // SQL_C_LONG
  Short,         // SQL_C_SSHORT
};

// A field of the rows: its name and the result column it is read from.
struct CatalogColumn {
  const char *field;
  SQLUSMALLINT column;
  ColumnKind kind;
};

constexpr CatalogColumn kTableRow[] = {
    {"tablequalifier", 1, ColumnKind::Text},
    {"tableowner", 2, ColumnKind::Text},
    {"tablename", 3, ColumnKind::TextNeverNull},
    {"tabletype", 4, ColumnKind::TextNeverNull},
};
constexpr CatalogColumn kColumnRow[] = {
    {"tablequalifier", 1, ColumnKind::Text}, {"tableowner", 2, ColumnKind::Text},
    {"tablename", 3, ColumnKind::Text},      {"columnname", 4, ColumnKind::Text},
    {"typename", 6, ColumnKind::Text},       {"precision", 7, ColumnKind::Long},
    {"length", 8, ColumnKind::Long},         {"scale", 9, ColumnKind::Short},
    {"radix", 10, ColumnKind::Short},        {"nullable", 11, ColumnKind::Short},
};
constexpr CatalogColumn kPrimaryKeyRow[] = {
    {"tablequalifier", 1, ColumnKind::Text}, {"tableowner", 2, ColumnKind::Text},
    {"tablename", 3, ColumnKind::Text},      {"columnname", 4, ColumnKind::Text},
    {"pkname", 6, ColumnKind::Text},
};
constexpr CatalogColumn kForeignKeyRow[] = {
    {"pktablequalifier", 1, ColumnKind::Text}, {"pktableowner", 2, ColumnKind::Text},
    {"pktablename", 3, ColumnKind::Text},      {"pkcolumnname", 4, ColumnKind::Text},
    {"fktablequalifier", 5, ColumnKind::Text}, {"fktableowner", 6, ColumnKind::Text},
    {"fktablename", 7, ColumnKind::Text},      {"fkcolumnname", 8, ColumnKind::Text},
    {"keyseq", 9, ColumnKind::Short},          {"updaterule", 10, ColumnKind::Short},
    {"deleterule", 11, ColumnKind::Short},     {"fkname", 12, ColumnKind::Text},
    {"pkname", 13, ColumnKind::Text},
};

// A table description: qualifier, owner and name, each absent (null) when
// the tuple gives Null or the empty String.
struct TableDescription {
  std::string qualifier, owner, name;
  bool hasQualifier = false, hasOwner = false, hasName = false;
};

SQLCHAR *pattern(std::string &text, bool present) {
  return present ? reinterpret_cast<SQLCHAR *>(text.data()) : nullptr;
}

// One field of a description: a String or Null; anything else, or no such
// field, is not a description.
bool descriptionField(RequestContext &ctx, const Tuple *t, const char *name, std::string &text, bool &present) {
  const Field *f = findField(t, internIdent(ctx, name, std::strlen(name)));
  if (!f || (f->value.type != ValueType::String && f->value.type != ValueType::Null))
    runtimeError(ctx, kInvalidTableDescription);
  present = f->value.type == ValueType::String && f->value.length > 0;
  if (present) text = std::string(f->value.bytes, f->value.length);
  return f->value.type == ValueType::String;
}

TableDescription tableDescription(RequestContext &ctx, StackSlot *args, int index, bool nameRequired) {
  const Tuple *t = argument(ctx, args, index, ValueType::Tuple).tuple;
  TableDescription d;
  descriptionField(ctx, t, "tablequalifier", d.qualifier, d.hasQualifier);
  descriptionField(ctx, t, "tableowner", d.owner, d.hasOwner);
  if (!descriptionField(ctx, t, "tablename", d.name, d.hasName) && nameRequired)
    runtimeError(ctx, kInvalidTableDescription);
  return d;
}

// The storage a row's columns are fetched into.
struct BoundColumn {
  char text[kTextBufferSize];
  SQLINTEGER integer;
  SQLSMALLINT small;
  SQLLEN indicator;
};

Value fieldValue(RequestContext &ctx, const CatalogColumn &c, const BoundColumn &b) {
  if (b.indicator == SQL_NULL_DATA && c.kind != ColumnKind::TextNeverNull) return nullValue();
  switch (c.kind) {
  case ColumnKind::Long: return integerValue(b.integer);
  case ColumnKind::Short: return integerValue(b.small);
  default: {
    std::uint32_t length = b.indicator == SQL_NULL_DATA ? 0 : static_cast<std::uint32_t>(std::strlen(b.text));
    StringRef s = dupString(ctx, b.text, length);
    return stringValue(s.bytes, s.length);
  }
  }
}

// Runs a catalog function on a statement of its own and gives its rows; Null
// without a connection. A failure is the database error `operation`.
void catalogRows(RequestContext &ctx, StackSlot *args, std::span<const CatalogColumn> columns,
                 const char *operation, const std::function<SQLRETURN(SQLHSTMT)> &call) {
  connectPendingPageDatabase(ctx);
  DatabaseState &db = databaseState(ctx);
  if (!db.connected) {
    setResult(args, nullValue());
    return;
  }
  Position pos = runPosition(ctx);
  std::optional<std::size_t> slot = takeStatement(ctx, SlotUse::Catalog);
  if (!slot) databaseError(ctx, operation, pos);
  SQLHSTMT s = statementOf(ctx, *slot);
  // A failed call keeps its statement: the error text is read from it.
  if (!recordReturn(ctx, call(s))) databaseError(ctx, operation, pos);
  std::vector<BoundColumn> bound(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const CatalogColumn &c = columns[i];
    BoundColumn &b = bound[i];
    SQLRETURN rc = c.kind == ColumnKind::Long    ? SQLBindCol(s, c.column, SQL_C_LONG, &b.integer, 0, &b.indicator)
                   : c.kind == ColumnKind::Short ? SQLBindCol(s, c.column, SQL_C_SSHORT, &b.small, 0, &b.indicator)
                                                 : SQLBindCol(s, c.column, SQL_C_CHAR, b.text, kTextBufferSize, &b.indicator);
    if (!recordReturn(ctx, rc)) databaseError(ctx, operation, pos);
  }
  Value result;
  Tuple *rows = newTupleValue(ctx, result);
  std::vector<Ident> names;
  for (const CatalogColumn &c : columns) names.push_back(internIdent(ctx, c.field, std::strlen(c.field)));
  SQLRETURN rc;
  // A name cut to the buffer (with info) is still a row.
  while ((rc = SQLFetch(s)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    Value rowValue;
    Tuple *row = newTupleValue(ctx, rowValue, static_cast<std::int32_t>(columns.size()));
    for (std::size_t i = 0; i < columns.size(); ++i)
      appendField(ctx, row, names[i])->value = fieldValue(ctx, columns[i], bound[i]);
    appendField(ctx, rows, kNoIdent)->value = rowValue;
  }
  if (!recordReturn(ctx, rc) && rc != SQL_NO_DATA) databaseError(ctx, operation, pos);
  dropStatement(ctx, *slot);
  if (dbStatus(ctx) != 0) databaseError(ctx, operation, pos);
  result.flags = kTemporary;
  setResult(args, result);
}

// _dbtables(): every table of the data source.
void builtinDbtables(RequestContext &ctx, int, StackSlot *args) {
  catalogRows(ctx, args, kTableRow, "getting tables",
              [](SQLHSTMT s) { return SQLTables(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); });
}

// _dbcolumns(description): the columns of the described tables.
void builtinDbcolumns(RequestContext &ctx, int count, StackSlot *args) {
  TableDescription d = tableDescription(ctx, args, 0, true);
  releaseArguments(ctx, count, args, 0);
  static char kEveryColumn[] = "%";
  catalogRows(ctx, args, kColumnRow, "getting table columns", [&d](SQLHSTMT s) {
    return SQLColumns(s, pattern(d.qualifier, d.hasQualifier), SQL_NTS, pattern(d.owner, d.hasOwner), SQL_NTS,
                      pattern(d.name, d.hasName), SQL_NTS, reinterpret_cast<SQLCHAR *>(kEveryColumn), SQL_NTS);
  });
}

// _dbprimarykey(description): the primary-key columns of the table.
void builtinDbprimarykey(RequestContext &ctx, int count, StackSlot *args) {
  TableDescription d = tableDescription(ctx, args, 0, true);
  releaseArguments(ctx, count, args, 0);
  catalogRows(ctx, args, kPrimaryKeyRow, "getting primary keys for table", [&d](SQLHSTMT s) {
    return SQLPrimaryKeys(s, pattern(d.qualifier, d.hasQualifier), SQL_NTS, pattern(d.owner, d.hasOwner), SQL_NTS,
                          pattern(d.name, d.hasName), SQL_NTS);
  });
}

// _dbforeignkey(primary, foreign): the foreign keys between the tables.
void builtinDbforeignkey(RequestContext &ctx, int count, StackSlot *args) {
  argument(ctx, args, 1, ValueType::Tuple);
  TableDescription p = tableDescription(ctx, args, 0, false);
  TableDescription f = tableDescription(ctx, args, 1, false);
  releaseArguments(ctx, count, args, 0);
  catalogRows(ctx, args, kForeignKeyRow, "getting foreign keys for table", [&p, &f](SQLHSTMT s) {
    return SQLForeignKeys(s, pattern(p.qualifier, p.hasQualifier), SQL_NTS, pattern(p.owner, p.hasOwner), SQL_NTS,
                          pattern(p.name, p.hasName), SQL_NTS, pattern(f.qualifier, f.hasQualifier), SQL_NTS,
                          pattern(f.owner, f.hasOwner), SQL_NTS, pattern(f.name, f.hasName), SQL_NTS);
  });
}

} // namespace

const BuiltinEntry kDatabaseBuiltins[] = {
    {"_dbtables", builtinDbtables, 0, 0, ""},
    {"_dbcolumns", builtinDbcolumns, 1, 1, ""},
    {"_dbprimarykey", builtinDbprimarykey, 1, 1, ""},
    {"_dbforeignkey", builtinDbforeignkey, 2, 2, ""},
    {"", nullptr, 0, 0, nullptr},
};
