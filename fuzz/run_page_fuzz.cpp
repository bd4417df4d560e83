// Pages compiled and run: whatever a page's definitions, classes, calls,
// environment bodies and closures do, the run ends with output or a clean
// error (the memory limit for runaway recursion), never a crash or a hang.
// The whole input is the page; pages with compile messages are not run.
#include <cstdint>
#include <memory>
#include <string>

#include "codegen/generator.h"
#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/messages.h"
#include "core/pool.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"
#include "interp/frame.h"
#include "server/context_setup.h"
#include "server/page_run.h"

namespace {

constexpr std::int64_t kRounds = 20000;
constexpr std::int64_t kMemoryLimit = 8 << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 20000) return 0;
  std::string page(reinterpret_cast<const char *>(data), size);
  auto ctx = createContext();
  Configuration config;
  setOptionFromText(config, Option::Include, "/nonexistent/korvex-fuzz");
  ctx->env->configuration = &config;
  setPoolLimit(*ctx, kMemoryLimit);
  useDiscardingSink(*ctx);
  interpState(*ctx).roundBudget = kRounds;
  try {
    openTextSource(*ctx, page.data(), page.size());
    Node *tree = parsePageFile(*ctx);
    CodeUnit *unit = compileUnit(*ctx, tree, false);
    if (compiledClean(*ctx)) runPage(*ctx, *unit);
  } catch (const RequestAborted &) {
    // a fatal compile or run-time error ends the request
  }
  destroyContext(std::move(ctx));
  return 0;
}
