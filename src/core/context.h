// The request context: one record per HTTP request holding one state record
// per subsystem, created together and destroyed together.
#pragma once

#include <memory>
#include <string>

#include "core/configuration.h"
#include "core/environment.h"
#include "core/profile.h"

struct RequestPool;
struct IdentTable;
struct BuiltinTable;
struct ErrorState;
struct SourceFiles;
struct InputSources;
struct ScannerState;
struct TagState;
struct DefinitionState;
struct ValueState;
struct CodeState;
struct InterpState;
struct DatabaseState;
struct SessionState;

// What the page driver knows about the run of one request.
struct PageRun {
  Configuration configuration; // of the page, once loaded
  // The page's configuration as loaded, kept while development requests
  // change the one in force (the environment's savedConfiguration).
  Configuration savedConfiguration;
  std::string pageFile;
  std::string programPath;
  bool includeAll = true;
  bool redirect = false;
  bool emptyDocument = false;
  bool codeRunning = false; // the page's code is linked and runs (not compiled in this request)
  std::string savedFormFile;
};

// The records reached from here live in the request pool unless they say
// otherwise; the pool itself, the environment and the context are on the
// heap. Unwinding out of a request (abortRequest) releases everything through
// the destructor.
struct RequestContext {
  int owner = 0; // always 0 for server requests
  RequestPool *pool = nullptr;
  std::unique_ptr<Environment> env;
  IdentTable *idents = nullptr;
  BuiltinTable *builtins = nullptr;
  ErrorState *errors = nullptr;
  SourceFiles *sources = nullptr;
  InputSources *inputs = nullptr;
  ScannerState *scanner = nullptr;
  TagState *tags = nullptr;
  DefinitionState *definitions = nullptr;
  ValueState *values = nullptr;
  PageRun page;
  CodeState *code = nullptr;
  InterpState *interp = nullptr;
  DatabaseState *database = nullptr; // on the heap: it owns ODBC handles
  SessionState *session = nullptr;
  // The request's profile; null while it is not profiled, which is all a
  // recorder tests.
  std::unique_ptr<Profile> profile;

  // Releases the subsystem records in their fixed order; set by whoever
  // created them (createContext).
  void (*release)(RequestContext &ctx) = nullptr;

  RequestContext() = default;
  RequestContext(const RequestContext &) = delete;
  RequestContext &operator=(const RequestContext &) = delete;
  ~RequestContext() {
    if (release) release(*this);
  }
};
