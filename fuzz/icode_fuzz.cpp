// Icode files as any disk may hold them: loading must refuse or accept every
// byte string without reading outside it, and what it accepts must list,
// install, map positions and run safely. The same bytes also go straight to the
// code check as a unit's code, the way a file's code section reaches it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codegen/code_unit.h"
#include "codegen/disassembler.h"
#include "codegen/icode_file.h"
#include "codegen/icode_format.h"
#include "core/abort.h"
#include "core/context.h"
#include "core/pool.h"
#include "interp/frame.h"
#include "server/context_setup.h"
#include "server/page_run.h"

namespace {

// One memory file, rewritten for every input and opened by name.
const std::string &probeName() {
  static std::string name = [] {
    int fd = memfd_create("korvex-icode-fuzz", 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return name;
}

void countDefinition(RequestContext &, Ident, CodeUnit &, std::uint32_t) {}

// Enough rounds for loops of real pages, few enough that endless ones are quick.
constexpr std::int64_t kRounds = 20000;
constexpr std::int64_t kMemoryLimit = 32 << 20;

void useUnit(RequestContext &ctx, CodeUnit &unit) {
  disassemble(ctx, unit);
  for (std::uint32_t at = 0; at < unit.length; at += 1 + unit.length / 8) positionAt(ctx, unit, at);
  icodeCurrent(ctx, unit);
  setPoolLimit(ctx, kMemoryLimit);
  useDiscardingSink(ctx);
  interpState(ctx).roundBudget = kRounds;
  runPage(ctx, unit);
}

void loadAsFile(const std::uint8_t *data, std::size_t size) {
  int fd = std::stoi(probeName().substr(std::strlen("/proc/self/fd/")));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return;
  auto ctx = createContext();
  ctx->code->enterDefinition = countDefinition;
  try {
    if (CodeUnit *unit = loadIcode(*ctx, probeName().c_str(), kLoadAnyBase)) useUnit(*ctx, *unit);
  } catch (const RequestAborted &) {
  }
  destroyContext(std::move(ctx));
}

void checkAsCode(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return;
  auto ctx = createContext();
  CodeUnit &unit = *newCodeUnit(*ctx);
  unit.code = static_cast<std::uint8_t *>(poolDup(*ctx, data, size, size));
  unit.size = unit.length = static_cast<std::uint32_t>(size);
  unit.firstDefinition = -1;
  std::vector<std::uint16_t> identity(300);
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint16_t>(i);
  // The listing must cope with any code; the rest only with checked code.
  disassemble(*ctx, unit);
  if (checkAndRenumberCode(unit, identity.data(), static_cast<std::uint32_t>(identity.size()))) {
    ctx->code->enterDefinition = countDefinition;
    installUnit(*ctx, unit);
  }
  destroyContext(std::move(ctx));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  loadAsFile(data, size);
  checkAsCode(data, size);
  return 0;
}
