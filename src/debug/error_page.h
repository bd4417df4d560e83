// What a fatal error shows: the detailed page for developers, the transient
// page for everybody else, the debug file for later inspection.
#pragma once

#include <ctime>
#include <string>

#include "core/errors.h"
#include "core/positions.h"

struct RequestContext;

struct ErrorReport {
  const char *text;
  Position pos;
  const char *info;      // for a database error: the statement
  struct tm when;        // local time of the error
  std::string debugFile; // path of the debug file; empty without `debugdir`
  std::string debugUrl;
  bool database;         // the text is "DB-Error"
  DatabaseReport db;     // what the database said (database errors only)
};

// The debug file's name and URL when `debugdir` is set; the database's
// report for a database error.
ErrorReport makeErrorReport(RequestContext &ctx, const char *text, Position pos, const char *info);

void writeDetailedPage(RequestContext &ctx, const ErrorReport &report);
void writeTransientPage(RequestContext &ctx, const ErrorReport &report);
// The apology and, with `admin`, whom to tell; `persists` leads that
// sentence (the pages word it differently).
void writeTransientText(RequestContext &ctx, const char *persists);
// The debug file and currenterror.kvx beside it; a failure is logged.
void writeDebugFile(RequestContext &ctx, const ErrorReport &report);

// A link to the source display at `pos`; without a real file only
// "line,column".
void sourceLink(RequestContext &ctx, Position pos, const char *linkText);
