#include "server/page_run.h"

#include "codegen/code_unit.h"
#include "codegen/icode_file.h"
#include "core/context.h"
#include "core/positions.h"
#include "db/query_tags.h"
#include "interp/frame.h"
#include "interp/interpreter.h"
#include "session/session_store.h"

namespace {

// One field per slot of the unit, each undefined and without a name until
// the initialisation part names it.
void makePageLocals(RequestContext &ctx, const CodeUnit &unit) {
  InterpState &state = interpState(ctx);
  clearFrame(state.pageFrame);
  newFilledTuple(ctx, state.pageFrame.locals, nullptr, unit.slotCount, unit.slotCount, errorValue());
  state.frame = &state.pageFrame;
}

void runInitialisation(RequestContext &ctx, CodeUnit &unit) {
  if (unit.initOffset < 0) return;
  OutputSink saved = saveSink(ctx);
  useDiscardingSink(ctx);
  struct Restore {
    RequestContext &ctx;
    OutputSink saved;
    ~Restore() { restoreSink(ctx, saved); }
  } restore{ctx, saved};
  run(ctx, unit, static_cast<std::uint32_t>(unit.initOffset), nullValue());
}

} // namespace

void runPage(RequestContext &ctx, CodeUnit &unit) {
  installUnit(ctx, unit);
  interpState(ctx).staticSourceFiles = static_cast<std::uint16_t>(ctx.sources->count);
  connectPageDatabase(ctx);
  makePageLocals(ctx, unit);
  runInitialisation(ctx, unit);
  // The head carries what the request and the initialisation part set;
  // headers the main code sets come too late.
  sendResponseHead(ctx);
  if (!ctx.page.redirect) run(ctx, unit, static_cast<std::uint32_t>(unit.mainOffset), nullValue());
  // The commit is the last step: a session that cannot be written ends the
  // page before it, and its work is rolled back. A session kept in the
  // page's own database is written in the page's transaction, so the one
  // commit carries both; one kept elsewhere is written first, so a commit
  // that fails afterwards leaves the session advanced without the work
  // (the request is answered with the error, never as done).
  finishSession(ctx);
  finishPageDatabase(ctx);
}
