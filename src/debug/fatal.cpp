#include "debug/fatal.h"

#include "core/abort.h"
#include "core/context.h"
#include "core/pool.h"
#include "debug/debug_window.h"
#include "debug/error_handler.h"
#include "debug/error_page.h"
#include "debug/message_frame.h"

void createErrorState(RequestContext &ctx) {
  ErrorState *state = poolNew<ErrorState>(ctx);
  *state = ErrorState{};
  state->noErrorSoFar = true;
  state->debuggingAllowed = DebugAnswer::NotComputed;
  ctx.errors = state;
}

void releaseErrorState(RequestContext &ctx) {
  releaseDebugWindow(ctx);
  ctx.errors = nullptr;
}

namespace {

// A page that failed is no success for browsers, caches and monitoring.
constexpr std::string_view kInternalError = "HTTP/1.0 500 Internal Server Error\r\n";

// The default page: for developers the details, for everybody else an
// apology. In the debug window it goes to the window's file.
void writeDefaultPage(RequestContext &ctx, const ErrorReport &report) {
  beginDebugWindowErrors(ctx);
  if (debuggingAllowed(ctx)) writeDetailedPage(ctx, report);
  else writeTransientPage(ctx, report);
  endDebugWindowErrors(ctx);
  useClientSink(ctx);
}

[[noreturn]] void endFatally(RequestContext &ctx, const char *text, Position pos, const char *info) {
  if (pos.file != 0)
    abortRequest(ctx, "Fatal error in %s %i/%i %s %s", sourceFileName(ctx, pos.file), pos.line, pos.column, text,
                 info);
  abortRequest(ctx, "Fatal error%s%s %s %s", "", "", text, info);
}

[[noreturn]] void reportFatalError(RequestContext &ctx, const char *text, Position pos, const char *info) {
  if (!text) text = "";
  if (!info) info = "";
  ErrorState &state = *ctx.errors;
  if (state.fatalObserver && !state.reportingFatal) state.fatalObserver(ctx, text, pos, info);
  // An error while the error page is written ends the request at once.
  if (state.reportingFatal) endFatally(ctx, text, pos, info);
  noteAccess(ctx, AccessNote::Error);
  ErrorReport report = makeErrorReport(ctx, text, pos, info);
  finishDebugWindow(ctx);
  sendErrorHead(ctx, kInternalError);
  useClientSink(ctx); // also out of <assign> and the discarded start-up output
  // A fatal error inside the handler comes back here with the handler
  // marked as running: it gets the default page.
  HandlerVerdict verdict = runErrorHandler(ctx, report);
  state.reportingFatal = true;
  useClientSink(ctx);
  if (verdict == HandlerVerdict::DefaultPage) writeDefaultPage(ctx, report);
  if (verdict != HandlerVerdict::NoPageNoDebugFile) writeDebugFile(ctx, report);
  endFatally(ctx, text, pos, info);
}

[[noreturn]] void reportWithDetail(RequestContext &ctx, const std::string &text, const std::string &detailPage) {
  noteAccess(ctx, AccessNote::Error);
  finishDebugWindow(ctx);
  sendErrorHead(ctx, kInternalError);
  useClientSink(ctx);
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

// A 503 answer in place of what the page wrote, while none of it has left;
// once some has, the message can only follow it.
[[noreturn]] void reportTransientFailure(RequestContext &ctx, const std::string &text) {
  noteAccess(ctx, AccessNote::Error);
  finishDebugWindow(ctx);
  if (withdrawUnsentAnswer(ctx)) sendStatusHead(ctx, "HTTP/1.0 503 Service Temporarily Unavailable\r\n");
  useClientSink(ctx);
  messageFrameBegin(ctx);
  if (debuggingAllowed(ctx)) {
    sinkPutString(ctx, "<pre>");
    sinkWrite(ctx, text);
    sinkPutString(ctx, "\n</pre>\n");
  } else {
    writeTransientText(ctx, "If the problem persists, please report it ");
  }
  messageFrameEnd(ctx);
  abortRequest(ctx, "%s", text.c_str());
}

} // namespace

const ErrorHandlers kErrorPages = {reportFatalError, reportWithDetail, decideDebugging, reportTransientFailure};
