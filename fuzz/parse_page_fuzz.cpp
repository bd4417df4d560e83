// Pages as anyone may write them: scanning, parsing and compiling any bytes
// must end with a whole tree, code and messages (or a fatal compile error),
// never a crash or a hang. The first byte
// chooses editor mode (bit 0); the rest is the page. Static includes find
// nothing (the include path names no directory).
#include <cstdint>
#include <memory>
#include <string>

#include "codegen/generator.h"
#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"
#include "server/context_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 100000) return 0;
  std::string page(reinterpret_cast<const char *>(data + 1), size - 1);
  auto ctx = createContext();
  Configuration config;
  setOptionFromText(config, Option::Include, "/nonexistent/korvex-fuzz");
  ctx->env->configuration = &config;
  ctx->errors->componentLevel = data[0] & 1;
  try {
    openTextSource(*ctx, page.data(), page.size());
    Node *tree = parsePageFile(*ctx);
    compileUnit(*ctx, tree, data[0] & 2);
  } catch (const RequestAborted &) {
    // a fatal compile error ("Too many nested tags" and the like) ends the request
  }
  destroyContext(std::move(ctx));
  return 0;
}
