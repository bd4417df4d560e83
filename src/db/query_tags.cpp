#include "db/query_tags.h"

#include <cstdlib>
#include <cstring>

#include "codegen/code_bytes.h"
#include "codegen/opcodes.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/predefined_idents.h"
#include "core/runtime_error.h"
#include "db/database_state.h"
#include "db/statement_profile.h"
#include "interp/frame.h"
#include "interp/handlers.h"

namespace {

constexpr int kDefaultLimit = 200;
constexpr int kLeastNesting = 5;
constexpr int kMostNesting = 1000;
// Four bytes precede the offset table, whose ten sections take two bytes each: 4 + 10 * 2 = 24.
constexpr std::uint32_t kQueryHeadLength = 24;

// The sections of QUERY in their order in the instruction; the statement
// text comes last.
enum Section { Top, Head, Body, Rowbegin, Column, Rowend, Foot, Sep, Empty, StatementText, kSectionCount };

// Pointers into the instruction itself, null for a section the tag lacks; total is the
// instruction's whole length, head included.
struct QuerySections {
  const std::uint8_t *at[kSectionCount];
  std::uint32_t total;
};

QuerySections querySections(Machine &m) {
  QuerySections q{};
  q.total = readU16(m.ip + 2);
  if (q.total <= kQueryHeadLength || q.total > static_cast<std::uint32_t>(m.end - m.ip)) invalidToken(m);
  for (int i = 0; i < kSectionCount; ++i) {
    std::uint32_t offset = readU16(m.ip + 4 + 2 * i);
    // Offsets count from the start of the instruction. Zero marks an absent section; any other
    // must land behind the head and inside the instruction, or runBody would start on foreign
    // bytes.
    if (offset != 0 && (offset < kQueryHeadLength || offset >= q.total)) invalidToken(m);
    q.at[i] = offset ? m.ip + offset : nullptr;
  }
  return q;
}

// A limit variable of the page: an Integer, or a String read as a decimal
// number; nothing for any other value.
std::optional<long> limitVariable(Machine &m, Ident name) {
  const Tuple *frame = m.state.frame && m.state.frame->locals.type == ValueType::Tuple ? m.state.frame->locals.tuple
                                                                                       : nullptr;
  Value v = readVariable(m.ctx, frame, name);
  if (v.type == ValueType::Integer) return v.integer;
  // Text without leading digits reads as 0, which rowLimit turns into the default and nestingLimit
  // into the least nesting.
  if (v.type == ValueType::String) return v.bytes ? std::strtol(v.bytes, nullptr, 10) : 0;
  return std::nullopt;
}

int rowLimit(Machine &m) {
  std::optional<long> n = limitVariable(m, idSrvMax);
  // A value out of range falls back to the default instead of being clamped: 0 or -5 gives 200
  // rows.
  return n && *n >= 1 && *n <= 0x7fffffff ? static_cast<int>(*n) : kDefaultLimit;
}

int nestingLimit(Machine &m) {
  std::optional<long> n = limitVariable(m, idSrvMaxNest);
  if (!n) return kDefaultLimit;
  // Here a value out of range is clamped: 3 becomes 5 and 5000 becomes 1000.
  return static_cast<int>(*n < kLeastNesting ? kLeastNesting : *n > kMostNesting ? kMostNesting : *n);
}

// Runs a section that the tag has; Normal for one it has not.
RunStatus runSection(Machine &m, const QuerySections &q, Section s) {
  return q.at[s] ? runBody(m, q.at[s]) : RunStatus::Normal;
}

// The head or column section once for every column, with that column
// current.
RunStatus runPerColumn(Machine &m, const QuerySections &q, Section s, const ResultDescription &d) {
  if (!q.at[s]) return RunStatus::Normal;
  DatabaseState &db = databaseState(m.ctx);
  for (int i = 0; i < d.columnCount; ++i) {
    // Both fields are set anew for every column, because a query nested in the section changes
    // them while it runs.
    db.columnQuery = &d;
    db.currentColumn = i;
    RunStatus status = runBody(m, q.at[s]);
    if (status != RunStatus::Normal) return status;
  }
  return RunStatus::Normal;
}

// A row fetched for the statement the profile holds at `index`: its time
// and count.
void addFetchTime(Profile &p, std::size_t index, std::uint64_t start, int rows) {
  if (index >= p.statements.size()) return;
  p.statements[index].ns += profileClock() - start;
  p.statements[index].rows = rows;
}

// The walk over the rows: top, the head per column and body before the
// first row, sep between rows, rowbegin, column per column and rowend for
// every row. Gives the status that stopped it and the rows walked.
RunStatus walkRows(Machine &m, const QuerySections &q, QueryHandle query, ResultDescription &d, int maxRows,
                   Position pos, int &rows, std::size_t profiled) {
  RunStatus status = RunStatus::Normal;
  for (rows = 0; rows < maxRows && status == RunStatus::Normal;) {
    std::uint64_t start = m.ctx.profile ? profileClock() : 0;
    int fetched = dbNextRow(m.ctx, query, d);
    if (m.ctx.profile) addFetchTime(*m.ctx.profile, profiled, start, rows + fetched);
    if (dbStatus(m.ctx) != 0) databaseError(m.ctx, "Get Next", pos);
    if (!fetched) break;
    countRound(m);
    if (rows++ == 0) {
      status = runSection(m, q, Top);
      if (status == RunStatus::Normal) status = runPerColumn(m, q, Head, d);
      if (status == RunStatus::Normal) status = runSection(m, q, Body);
    } else {
      status = runSection(m, q, Sep);
    }
    if (status == RunStatus::Normal) status = runSection(m, q, Rowbegin);
    if (status == RunStatus::Normal) status = runPerColumn(m, q, Column, d);
    if (status == RunStatus::Normal) status = runSection(m, q, Rowend);
  }
  return status;
}

// <dbquery name> (stack: the name's place). Gives the status a section
// ended with (Break counts as a normal end), or kContinue.
int runQueryTag(Machine &m, const QuerySections &q, const HeldPlace &variable) {
  RequestContext &ctx = m.ctx;
  DatabaseState &db = databaseState(ctx);
  Position pos = runPosition(ctx);
  std::string statement = q.at[StatementText] ? collectText(m, q.at[StatementText], nullValue()) : std::string();
  int maxRows = rowLimit(m);
  int maxNesting = nestingLimit(m);
  if (db.queryDepth > maxNesting) return kContinue;
  if (db.queryDepth + 1 >= kQueryStackEntries) runtimeError(ctx, kQueriesTooDeep);
  ++db.queryDepth;
  // A profiled statement's time starts once its connection is made.
  if (ctx.profile) connectPendingPageDatabase(ctx);
  std::uint64_t start = ctx.profile ? profileClock() : 0;
  QueryHandle query = dbQuery(ctx, statement.c_str());
  if (dbStatus(ctx) != 0) databaseError(ctx, statement.c_str(), pos);
  ResultDescription d = dbDescribe(ctx, query);
  if (dbStatus(ctx) != 0 || !d.row) databaseError(ctx, statement.c_str(), pos);
  std::size_t profiled = ctx.profile ? profileStatement(ctx, statement, start, 0, pos) : 0;

  Value &held = variable.current();
  if (held.type != ValueType::Error && held.type != ValueType::Null) runtimeError(ctx, kQueryNameUsed);
  held = shareValue(ctx, tupleValue(d.row));
  db.queryStack[db.queryDepth] = d.row;

  const ResultDescription *outerQuery = db.columnQuery;
  int outerColumn = db.currentColumn;
  int rows = 0;
  RunStatus status = walkRows(m, q, query, d, maxRows, pos, rows, profiled);
  db.columnQuery = outerQuery;
  db.currentColumn = outerColumn;
  if (status == RunStatus::Normal) status = runSection(m, q, rows > 0 ? Foot : Empty);

  dbCloseQuery(ctx, query);
  if (dbStatus(ctx) != 0) databaseError(ctx, "Close Query", pos);
  db.queryStack[db.queryDepth] = nullptr;
  --db.queryDepth;
  Value &now = variable.current();
  if (needsRelease(now)) releaseValue(ctx, now);
  now = nullValue();
  Value own = tupleValue(d.row);
  releaseValue(ctx, own);
  if (status == RunStatus::Normal || status == RunStatus::Break) return kContinue;
  return static_cast<int>(status);
}

int handleQuery(Machine &m) {
  needSlots(m, 1);
  QuerySections q = querySections(m);
  StackSlot &placeSlot = *m.stack.top;
  HeldPlace variable = heldPlace(m, placeSlot);
  int result = runQueryTag(m, q, variable);
  // The top is set from the slot saved before the sections ran, which also removes the name's
  // place.
  m.stack.top = &placeSlot - 1;
  if (result != kContinue) return result;
  m.ip += q.total;
  return kContinue;
}

// <dbupdate> and its stamp and database forms.
int handleDatabaseTag(Machine &m) {
  std::uint32_t total = bodyTagLength(m);
  RequestContext &ctx = m.ctx;
  DatabaseState &db = databaseState(ctx);
  Position pos = runPosition(ctx);
  const std::uint8_t *content = m.ip + 4;
  switch (static_cast<Op>(*m.ip)) {
  case Op::UPDATE: {
    connectPendingPageDatabase(ctx);
    Value parameters;
    newTupleValue(ctx, parameters);
    std::string statement = collectText(m, content, parameters);
    if (!db.writeAllowed) runtimeError(ctx, kDatabaseReadOnly);
    std::uint64_t start = ctx.profile ? profileClock() : 0;
    dbUpdate(ctx, statement.c_str(), parameters.tuple);
    if (ctx.profile)
      profileStatement(ctx, boundStatementText(statement, parameters.tuple), start, db.rowsChanged, pos);
    if (dbStatus(ctx) != 0) databaseError(ctx, statement.c_str(), pos);
    if (db.transactionMark == 0) db.transactionMark = 1;
    releaseValue(ctx, parameters);
    break;
  }
  case Op::STAMP:
    collectText(m, content, nullValue());
    if (db.transactionMark == 0) db.transactionMark = 1;
    break;
  default:
    // The data source is chosen by the configuration alone.
    collectText(m, content, nullValue());
    break;
  }
  m.ip += total;
  return kContinue;
}

} // namespace

// False when no column is current. The value is the row's own, not a share, and is Null when the
// row has fewer fields than the query has columns.
bool readCurrentColumn(RequestContext &ctx, CurrentColumn &out) {
  const DatabaseState &db = databaseState(ctx);
  const ResultDescription *d = db.columnQuery;
  if (!d || db.currentColumn < 0 || db.currentColumn >= d->columnCount) return false;
  out.name = d->columns[db.currentColumn].name;
  out.value = db.currentColumn < d->row->count ? d->row->fields[db.currentColumn].value : nullValue();
  return true;
}

Value currentColumnName(RequestContext &ctx) {
  CurrentColumn column{};
  if (!readCurrentColumn(ctx, column)) return nullValue();
  StringRef copy = dupString(ctx, column.name, static_cast<std::uint32_t>(std::strlen(column.name)));
  return stringValue(copy.bytes, copy.length, kTemporary);
}

Value currentColumnValue(RequestContext &ctx) {
  CurrentColumn column{};
  if (!readCurrentColumn(ctx, column)) return nullValue();
  // The row tuple is refilled by the next fetch, so the caller gets a share of its own.
  Value v = shareValue(ctx, column.value);
  if (needsRelease(v)) v.flags |= kTemporary;
  return v;
}

void connectPageDatabase(RequestContext &ctx) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  databaseState(ctx).connectPending = config && !config->text(Option::Datasource).value_or("").empty();
}

void connectPendingPageDatabase(RequestContext &ctx) {
  DatabaseState &db = databaseState(ctx);
  if (!db.connectPending) return;
  db.connectPending = false;
  const Configuration *config = ctx.env->configuration;
  std::string_view source = config->text(Option::Datasource).value_or("");
  ConnectParameters p;
  p.dataSource = source;
  p.user = config->text(Option::User).value_or("");
  p.password = config->text(Option::Passwd).value_or("");
  p.writeAllowed = config->number(Option::Write) == 1;
  p.optimizeConnect = config->number(Option::Optconn) == 1;
  p.autocommit = config->number(Option::Autocommit) == 1;
  p.isolation = config->number(Option::Isolation);
  p.serialize = config->number(Option::Dbserialize) == 1;
  p.pool = config->on(Option::Dbpool);
  p.reset = config->text(Option::Dbreset).value_or("");
  dbConnect(ctx, p);
  if (dbStatus(ctx) != 0) databaseError(ctx, "Connect", kNoPosition);
  dbSelectDatabase(ctx, "");
}

void finishPageDatabase(RequestContext &ctx) {
  DatabaseState &db = databaseState(ctx);
  if (!db.connected) return;
  // An unmarked request commits too: what the page read is released.
  dbCommit(ctx);
  if (dbStatus(ctx) != 0) databaseError(ctx, "Commit", kNoPosition);
  dbRelease(ctx);
}

namespace {

// FIELD_VALUE: the current column's value in raw mode; FIELD_NAME: its name
// escaped. Nothing without a current column.
void writeFieldValue(RequestContext &ctx) {
  CurrentColumn column{};
  if (readCurrentColumn(ctx, column)) printDefault(ctx, column.value, DisplayMode::Raw);
}

void writeFieldName(RequestContext &ctx) {
  CurrentColumn column{};
  if (readCurrentColumn(ctx, column) && column.name) writeHtml(ctx, column.name, Escaping::On);
}

int handleFieldOutput(Machine &m) {
  if (static_cast<Op>(*m.ip) == Op::FIELD_NAME) writeFieldName(m.ctx);
  else writeFieldValue(m.ctx);
  ++m.ip;
  return kContinue;
}

} // namespace

void installDatabaseTags() {
  installHandler(Op::QUERY, handleQuery);
  installHandler(Op::UPDATE, handleDatabaseTag);
  installHandler(Op::STAMP, handleDatabaseTag);
  installHandler(Op::DATABASE, handleDatabaseTag);
  installHandler(Op::FIELD_VALUE, handleFieldOutput);
  installHandler(Op::FIELD_NAME, handleFieldOutput);
}
