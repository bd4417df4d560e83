#include "debug/error_handler.h"

#include <cstring>

#include "codegen/headers.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/idents.h"
#include "debug/error_page.h"
#include "interp/frame.h"
#include "interp/host_call.h"

namespace {

Value text(RequestContext &ctx, const char *s) {
  // Null stays a null value; other text is copied with dupString, so the tuple does not point into
  // the report.
  if (!s) return nullValue();
  StringRef copy = dupString(ctx, s, static_cast<std::uint32_t>(std::strlen(s)));
  return stringValue(copy.bytes, copy.length);
}

Value textOrNull(RequestContext &ctx, const std::string &s) { return s.empty() ? nullValue() : text(ctx, s.c_str()); }

void setField(RequestContext &ctx, Tuple *t, const char *name, const Value &v) {
  findOrAddField(ctx, t, internIdent(ctx, name))->value = v;
}

// The procedure of the innermost call running when the error came.
const char *innermostTag(RequestContext &ctx) {
  // Walks outward from the innermost frame and passes over frames without a header; the first one
  // with a header gives the name.
  for (const Frame *f = interpState(ctx).frame; f; f = f->callerFrame)
    if (f->header) return identText(ctx, readU16(f->header + kProcName));
  return nullptr;
}

// File, Line, Column, Message, DebugFile, DebugUrl; DBMessage for database
// errors; tag when a procedure was running.
Value errorTuple(RequestContext &ctx, const ErrorReport &report) {
  Value arg;
  Tuple *t = newTupleValue(ctx, arg, 8);
  setField(ctx, t, "File", report.pos.file ? text(ctx, sourceFileName(ctx, report.pos.file)) : nullValue());
  setField(ctx, t, "Line", integerValue(report.pos.line));
  setField(ctx, t, "Column", integerValue(report.pos.column));
  setField(ctx, t, "Message", *report.text ? text(ctx, report.text) : nullValue());
  setField(ctx, t, "DebugFile", textOrNull(ctx, report.debugFile));
  setField(ctx, t, "DebugUrl", textOrNull(ctx, report.debugUrl));
  if (report.database) setField(ctx, t, "DBMessage", text(ctx, report.db.message));
  if (const char *tag = innermostTag(ctx)) setField(ctx, t, "tag", text(ctx, tag));
  arg.flags |= kTemporary;
  return arg;
}

} // namespace

HandlerVerdict runErrorHandler(RequestContext &ctx, const ErrorReport &report) {
  ErrorState &state = *ctx.errors;
  // Only the page's own code runs it; compiling, or a handler already
  // running, leaves the error to the default page.
  if (state.inErrorHandler || !ctx.page.codeRunning || !ctx.interp) return HandlerVerdict::DefaultPage;
  Ident name = findIdent(ctx, kErrorHandlerName, sizeof kErrorHandlerName - 1);
  if (name == kNoIdent) return HandlerVerdict::DefaultPage;
  // Set before the call and not cleared here: a fatal error inside the handler comes back through
  // fatalError, finds the flag and gets DefaultPage.
  state.inErrorHandler = true;
  HostCallOutcome out = callPageProcedure(ctx, name, errorTuple(ctx, report));
  // A handler that returns nothing, or a value such as the integer 1, has not taken over: the
  // default page follows.
  if (!out.called || !out.returnedValue || out.result.type != ValueType::Boolean) return HandlerVerdict::DefaultPage;
  return out.result.integer ? HandlerVerdict::NoPage : HandlerVerdict::NoPageNoDebugFile;
}
