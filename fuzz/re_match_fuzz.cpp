// Arbitrary bytes as a pattern and a text (split at the first NUL; without
// one the bytes are both), matched with re_match, re_match_all and re_split:
// every run must end with a result or a clean error, under the limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "codegen/code_unit.h"
#include "builtins/registry.h"
#include "codegen/code_writer.h"
#include "core/context.h"
#include "core/pool.h"
#include "core/predefined_idents.h"
#include "interp/frame.h"
#include "server/context_setup.h"
#include "main_run.h"

namespace {

constexpr std::int64_t kMemoryLimit = 32 << 20;
constexpr std::size_t kLongestInput = 4096;
const char *const kBuiltins[] = {"re_match", "re_match_all", "re_split"};

void matchWith(std::string_view pattern, std::string_view text, const char *builtin) {
  auto ctx = createContext();
  setPoolLimit(*ctx, kMemoryLimit);
  std::string collected;
  useCollectingSink(*ctx, collected);
  CodeUnit &unit = *newCodeUnit(*ctx);
  emitStringConstant(*ctx, unit, pattern.data(), static_cast<std::uint32_t>(pattern.size()));
  emitStringConstant(*ctx, unit, text.data(), static_cast<std::uint32_t>(text.size()));
  Ident name = findIdent(*ctx, builtin, std::strlen(builtin));
  if (!findBuiltin(*ctx, name)) std::abort(); // a target that calls nothing finds nothing
  emitCallBuiltin(*ctx, unit, 2, name, kNoPosition);
  emitOp(*ctx, unit, Op::POP);
  emitOp(*ctx, unit, Op::END);
  runAsMainAndDrop(std::move(ctx), unit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kLongestInput) return 0;
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  std::size_t nul = bytes.find('\0');
  std::string_view pattern = bytes.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);
  for (const char *builtin : kBuiltins) matchWith(pattern, text, builtin);
  return 0;
}
