// Request heads as a client may send them: parsing must never read outside
// the received bytes, whatever they hold.
#include <cstdint>
#include <cstring>
#include <memory>

#include "server/context.h"
#include "server/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 10000) return 0;
  // The listener's buffer has one byte more than it receives.
  std::unique_ptr<char[]> head(new char[size + 1]);
  std::memcpy(head.get(), data, size);
  head[size] = '\0';
  auto ctx = createContext();
  if (parseRequestHead(*ctx, head.get(), size)) {
    hasDotDotSegment(ctx->env->urlPath);
    fileExtension(mapUrlToFile(ctx->env->urlPath));
  }
  destroyContext(std::move(ctx));
  return 0;
}
