#include "core/errors.h"

#include "core/abort.h"
#include "core/context.h"

namespace {
const ErrorHandlers *installed = nullptr;
} // namespace

void installErrorHandlers(const ErrorHandlers &handlers) { installed = &handlers; }

void fatalError(RequestContext &ctx, const char *text, Position pos, const char *info) {
  if (installed) installed->fatalError(ctx, text, pos, info);
  abortRequest(ctx, "Fatal error %s %s", text ? text : "", info ? info : "");
}

void databaseError(RequestContext &ctx, const char *statement, Position pos) {
  fatalError(ctx, kDatabaseErrorText, pos, statement);
}

DatabaseReport databaseReport(RequestContext &ctx) {
  ErrorState *state = ctx.errors;
  if (!state || !state->databaseReport) return {nullptr, false};
  return state->databaseReport(ctx);
}

void fatalErrorWithDetail(RequestContext &ctx, const std::string &text, const std::string &detailPage) {
  if (installed) installed->fatalErrorWithDetail(ctx, text, detailPage);
  abortRequest(ctx, "%s", text.c_str());
}

void transientFailure(RequestContext &ctx, const std::string &text) {
  if (installed) installed->transientFailure(ctx, text);
  abortRequest(ctx, "%s", text.c_str());
}

bool debuggingAllowed(RequestContext &ctx) {
  DebugAnswer &answer = ctx.errors->debuggingAllowed;
  if (answer == DebugAnswer::NotComputed)
    answer = installed && installed->debuggingAllowed(ctx) ? DebugAnswer::Yes : DebugAnswer::No;
  return answer == DebugAnswer::Yes;
}
