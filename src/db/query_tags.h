// The database tags: <dbquery> walks the rows of a statement through its
// sections, <dbupdate> runs a statement with bound host variables and marks
// the request for commit, <dbupdate stamp> and <dbupdate database> only
// collect their content. The statement text of each is the output its own
// code produces.
#pragma once

#include <cstdint>
#include <string>

#include "interp/interpreter.h"
#include "interp/print_value.h"

constexpr char kQueryNameUsed[] = "Queryname already used as variable name";
constexpr char kDatabaseReadOnly[] = "Sorry, the database is read only";
constexpr char kQueriesTooDeep[] = "Too many nested queries: at most 49 can run at once";

// The column whose head or column section runs: its name and value. False
// outside those sections.
struct CurrentColumn {
  const char *name;
  Value value;
};
bool readCurrentColumn(RequestContext &ctx, CurrentColumn &out);
// SrvFname and SrvField: the current column's name and a copy of its value,
// Null outside.
Value currentColumnName(RequestContext &ctx);
Value currentColumnValue(RequestContext &ctx);

// Before a page runs: its data source, when the configuration in force names
// one, is connected at the page's first statement (a query, an update, a
// catalog built-in, a session kept in the page's database), so a database
// that is down fails only the pages that use it.
void connectPageDatabase(RequestContext &ctx);
// After a page ran to its end and its session was written: commits, then
// disconnects. A commit that fails is the database error "Commit": the
// page's work is lost and the visitor must not be told otherwise.
void finishPageDatabase(RequestContext &ctx);

// Installs the handlers of the database tags and of <field> and <fname>.
void installDatabaseTags();
