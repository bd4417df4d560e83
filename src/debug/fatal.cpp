#include "debug/fatal.h"

#include "debug/abort.h"
#include "interp/pool.h"
#include "server/context.h"

void createErrorState(RequestContext &ctx) {
  ErrorState *state = poolNew<ErrorState>(ctx);
  *state = ErrorState{};
  state->noErrorSoFar = true;
  state->debuggingAllowed = DebugAnswer::NotComputed;
  ctx.errors = state;
}

void releaseErrorState(RequestContext &ctx) { ctx.errors = nullptr; }

void fatalError(RequestContext &ctx, const char *text, Position pos, const char *info) {
  if (!text) text = "";
  if (!info) info = "";
  if (pos.file != 0)
    abortRequest(ctx, "Fatal error in %s %i/%i %s %s", sourceFileName(ctx, pos.file), pos.line, pos.column, text,
                 info);
  abortRequest(ctx, "Fatal error%s%s %s %s", "", "", text, info);
}
