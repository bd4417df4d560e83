#include "debug/fatal.h"

#include "debug/abort.h"
#include "debug/error_page.h"
#include "debug/message_frame.h"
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
  ErrorState &state = *ctx.errors;
  // An error while an error is being reported ends the request at once.
  if (!state.reportingFatal) {
    state.reportingFatal = true;
    ErrorReport report = makeErrorReport(ctx, text, pos, info);
    sendResponseHead(ctx);
    useClientSink(ctx); // also out of <assign> and the discarded start-up output
    if (debuggingAllowed(ctx)) writeDetailedPage(ctx, report);
    else writeTransientPage(ctx, report);
    writeDebugFile(ctx, report);
  }
  if (pos.file != 0)
    abortRequest(ctx, "Fatal error in %s %i/%i %s %s", sourceFileName(ctx, pos.file), pos.line, pos.column, text,
                 info);
  abortRequest(ctx, "Fatal error%s%s %s %s", "", "", text, info);
}

void fatalErrorWithDetail(RequestContext &ctx, const std::string &text, const std::string &detailPage) {
  sendResponseHead(ctx);
  messageFrameBegin(ctx);
  if (debuggingAllowed(ctx)) {
    sinkWrite(ctx, detailPage);
    sinkPutChar(ctx, '\n');
  } else {
    writeTransientText(ctx, "If the problem persists please report it ");
  }
  messageFrameEnd(ctx);
  abortRequest(ctx, "%s", text.c_str());
}
