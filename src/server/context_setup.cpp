#include "server/context_setup.h"

#include "builtins/registry.h"
#include "codegen/code_unit.h"
#include "core/errors.h"
#include "core/idents.h"
#include "core/pool.h"
#include "core/positions.h"
#include "core/value.h"
#include "db/database_state.h"
#include "debug/fatal.h"
#include "frontend/definitions.h"
#include "frontend/input_source.h"
#include "frontend/scanner.h"
#include "frontend/tags.h"
#include "interp/frame.h"
#include "server/ident_seed.h"
#include "server/listener.h"
#include "server/predefined_variables.h"
#include "server/request.h"
#include "server/services.h"
#include "session/session_store.h"

namespace {

// Subsystem releases in their fixed order, then the environment, the pool
// (everything allocated from it goes at once). Safe to run twice.
void releaseContext(RequestContext &ctx) {
  if (!ctx.pool) return;
  releaseSessionState(ctx);
  releaseDatabaseState(ctx);
  releaseInterpState(ctx);
  releaseCodeState(ctx);
  releaseValueState(ctx);
  releaseDefinitions(ctx);
  releaseTagState(ctx);
  releaseScanner(ctx);
  releaseInputSources(ctx);
  releaseSourceFiles(ctx);
  releaseErrorState(ctx);
  ctx.builtins = nullptr;
  releaseIdents(ctx);
  destroyEnvironment(ctx);
  dropPool(ctx);
}

} // namespace

std::unique_ptr<RequestContext> createContext(const char *stackBase) {
  if (!stackBase) stackBase = static_cast<const char *>(__builtin_frame_address(0));
  installServices();
  auto ctx = std::make_unique<RequestContext>();
  ctx->release = releaseContext;
  newPool(*ctx, stackBase);       // no memory limit until the request handler sets one
  createEnvironment(*ctx);
  // URLs map under the document roots of SetParams.
  ctx->env->mapUrlToFile = [](std::string_view urlPath) { return mapUrlToFile(serverSettings(), urlPath); };
  createIdents(*ctx);
  seedIdentsAndBuiltins(*ctx);
  createErrorState(*ctx);
  createSourceFiles(*ctx);
  createInputSources(*ctx);
  createScanner(*ctx);
  createTagState(*ctx);
  // The parser joins here.
  createDefinitions(*ctx);
  installBuiltinLookup(*ctx);
  // Mail joins here, then the page run (part of the context record itself), then:
  createValueState(*ctx);
  createCodeState(*ctx);
  createInterpState(*ctx);
  ctx->interp->readVariable = readPredefinedVariable;
  createDatabaseState(*ctx);
  createSessionState(*ctx);
  return ctx;
}

void destroyContext(std::unique_ptr<RequestContext> ctx) {
  if (ctx) releaseContext(*ctx);
}
