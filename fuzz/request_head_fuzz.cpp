// Request heads as a client may send them: parsing, decoding the URL path and
// reading the static-file headers must never read outside the received
// bytes, whatever they hold.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/context.h"
#include "server/context_setup.h"
#include "server/request.h"
#include "server/request_head.h"
#include "server/server_settings.h"
#include "server/static_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 10000) return 0;
  // The listener's buffer has one byte more than it receives.
  std::unique_ptr<char[]> head(new char[size + 1]);
  std::memcpy(head.get(), data, size);
  head[size] = '\0';
  auto ctx = createContext();
  if (parseRequestHead(*ctx, head.get(), size)) {
    hasDotDotSegment(ctx->env->urlPath);
    fileExtension(mapUrlToFile(ServerSettings{}, ctx->env->urlPath));
    if (std::optional<std::string> decoded = decodeUrlPath(ctx->env->urlPath)) hasDotDotSegment(*decoded);
    if (auto range = requestHeader(*ctx, "Range")) parseRange(*range, static_cast<off_t>(size));
    if (auto since = requestHeader(*ctx, "If-Modified-Since")) parseHttpDate(*since);
  }
  destroyContext(std::move(ctx));
  return 0;
}
