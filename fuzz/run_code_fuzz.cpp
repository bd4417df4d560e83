// Arbitrary bytes run as a unit's code: the interpreter must end every run
// with a status or a clean error, whatever the bytes, never reading or
// jumping outside the code. The first byte is the unit's slot count.
#include <cstdint>
#include <cstring>

#include "codegen/code_unit.h"
#include "core/context.h"
#include "core/pool.h"
#include "interp/frame.h"
#include "server/context_setup.h"
#include "main_run.h"

namespace {

// Enough rounds for any seed, few enough that a loop without end is quick.
constexpr std::int64_t kRounds = 20000;
constexpr std::int64_t kMemoryLimit = 32 << 20;

void runCode(const std::uint8_t *data, std::size_t size) {
  auto ctx = createContext();
  setPoolLimit(*ctx, kMemoryLimit);
  useDiscardingSink(*ctx);
  interpState(*ctx).roundBudget = kRounds;
  CodeUnit &unit = *newCodeUnit(*ctx);
  unit.code = static_cast<std::uint8_t *>(poolDup(*ctx, data + 1, size - 1, size - 1));
  unit.size = unit.length = static_cast<std::uint32_t>(size - 1);
  unit.slotCount = data[0];
  runAsMainAndDrop(std::move(ctx), unit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  runCode(data, size);
  return 0;
}
