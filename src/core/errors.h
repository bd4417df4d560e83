// The error and debug state of a request, and the fatal error that ends it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/environment.h"
#include "core/idents.h"
#include "core/positions.h"

struct RequestContext;
struct Message;

// The debug window: for developers with `debugwindow` on, the page's output
// is collected in a file and sent when the page ends (debug/debug_window.h).
constexpr char kDebugWindowOutputPrefix[] = "korvexdbgwinout";
constexpr char kDebugWindowErrorPrefix[] = "korvexdbgwinerr";

// Lives in the error state; zero-initialised means off.
struct DebugWindow {
  bool active;   // page output goes to `output`
  bool finished; // the output has gone to the client
  char requestId[24];
  FILE *output;            // the redirected page output
  const char *outputName;  // its path (request pool)
  FILE *errors;            // the error file, once error output was needed
  OutputSink savedSink;    // the sink in force before error output went to `errors`
};

enum class DebugAnswer : std::uint8_t { NotComputed, Yes, No };

// The text of every fatal error that comes from the database.
constexpr char kDatabaseErrorText[] = "DB-Error";

// What the database layer says about its last error.
struct DatabaseReport {
  const char *message; // its error text; null when there is none
  bool locked;         // the error means somebody else holds the data
};

struct ErrorState {
  // No message stored since the current compilation began (compiledClean).
  bool noErrorSoFar;
  Message *messageHead; // messages and source marks in recording order
  Message *messageTail;
  std::uint16_t lastPrintedFile; // file of the last message printed in this request
  bool sourceMarking;            // the scanner records source marks
  DebugAnswer debuggingAllowed;
  bool inErrorHandler; // the page's _stdOnError is running
  bool reportingFatal; // a fatal error's page is being written
  // Component editor level of the development pages; above 0, static
  // includes are searched along `debugpath` first.
  int componentLevel;
  // Tuple views write the markup of the debug file's page library (the
  // state dump); off in ordinary page output.
  bool itemMode;
  struct DevelopmentFields *development; // read at the request's start; null before
  // The name of the innermost tag-nesting entry when it is a user
  // environment, else 0; filled in by the tag recognition.
  Ident (*innermostEnvironment)(RequestContext &ctx);
  // Asked when a database error is reported; the database layer installs
  // it. Without it there is no message and nothing is locked.
  DatabaseReport (*databaseReport)(RequestContext &ctx);
  // Told of every fatal error before its page is written; programs that
  // compile pages without a client (kvxcheck) report it from here.
  void (*fatalObserver)(RequestContext &ctx, const char *text, Position pos, const char *info);
  DebugWindow window;
};

// Ends the request for a fatal error with its text, position and formatted
// info (may be null), through the installed handlers: the page's own
// _stdOnError, the detailed page for clients allowed to debug, the
// transient page for others, the debug file and the error log line "Fatal
// error in <file> <line>/<column> <text> <info>". Without handlers only the
// request's end and its log line. Does not return.
[[noreturn]] void fatalError(RequestContext &ctx, const char *text, Position pos, const char *info);

// A fatal error of the database: the text is "DB-Error", the pages show the
// database's message, and `statement` (the statement or the operation, such
// as "Connect") goes with it. Does not return.
[[noreturn]] void databaseError(RequestContext &ctx, const char *statement, Position pos);

// The database's report of its last error; nothing without a database layer.
DatabaseReport databaseReport(RequestContext &ctx);

// A fatal configuration error: developers see `detailPage`, everybody else
// the transient-error text; the error log gets `text`. Does not return.
[[noreturn]] void fatalErrorWithDetail(RequestContext &ctx, const std::string &text, const std::string &detailPage);

// A failure of the moment that is no fault of the page (a session that
// another request kept locked for the whole wait): the client is answered
// 503 while no byte of the answer has left yet, with `text` when it may
// debug and the transient page otherwise; then the request ends as
// abortRequest ends it, with `text`. Without handlers only the end. Does not
// return.
[[noreturn]] void transientFailure(RequestContext &ctx, const std::string &text);

// Whether this client may see the details of errors: asked of the handlers
// once per request and kept; no without handlers.
bool debuggingAllowed(RequestContext &ctx);

// What the entries above do: the error pages of the debug layer, which the
// program installs before its first request (the server does for every
// context it makes). A handler for a fatal error must not return.
struct ErrorHandlers {
  void (*fatalError)(RequestContext &ctx, const char *text, Position pos, const char *info);
  void (*fatalErrorWithDetail)(RequestContext &ctx, const std::string &text, const std::string &detailPage);
  bool (*debuggingAllowed)(RequestContext &ctx);
  void (*transientFailure)(RequestContext &ctx, const std::string &text);
};
void installErrorHandlers(const ErrorHandlers &handlers);

// The page's output file while the debug window is active; null otherwise.
inline FILE *debugWindowOutput(const ErrorState *errors) {
  return errors && errors->window.active ? errors->window.output : nullptr;
}
