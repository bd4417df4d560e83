#include "core/body.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/abort.h"
#include "core/collected_body.h"
#include "core/context.h"

long long announcedBodyLength(std::optional<std::string_view> contentLength) {
  long long length = contentLength ? std::atoll(std::string(*contentLength).c_str()) : 0;
  return length > 0 ? length : 0;
}

bool isMethod(const RequestContext &ctx, std::string_view name) { return ctx.env->method == name; }

size_t expectedFormLength(const RequestContext &ctx) {
  const Environment &env = *ctx.env;
  if (isMethod(ctx, "GET") || isMethod(ctx, "HEAD")) return env.queryString ? env.queryString->size() : 0;
  if (isMethod(ctx, "POST") || isMethod(ctx, "PUT")) return static_cast<size_t>(announcedBodyLength(env.contentLength));
  return 0;
}

void startBody(RequestContext &ctx) {
  Environment &env = *ctx.env;
  if (env.bodyStarted) return;
  if (!env.contentLength && (isMethod(ctx, "POST") || isMethod(ctx, "PUT")))
    abortRequest(ctx, "%s", kMissingContentLength);
  env.bodyStarted = true;
  env.bodyRemaining = announcedBodyLength(env.contentLength);
}

size_t readBody(RequestContext &ctx, char *buffer, size_t size) {
  startBody(ctx);
  Environment &env = *ctx.env;
  size_t delivered = 0;
  while (env.bodyRemaining > 0 && delivered < size) {
    size_t want = size - delivered;
    if (static_cast<long long>(want) > env.bodyRemaining) want = env.bodyRemaining;
    size_t got = 0;
    if (env.bodyPosition < env.bodyEnd) {
      got = static_cast<size_t>(env.bodyEnd - env.bodyPosition);
      if (got > want) got = want;
      std::memcpy(buffer + delivered, env.bodyPosition, got);
      env.bodyPosition += got;
    } else {
      got = env.collectedBody ? env.collectedBody->read(buffer + delivered, want) : 0;
      if (got == 0) {
        env.bodyRemaining = 0; // the connection delivered nothing more
        break;
      }
    }
    delivered += got;
    env.bodyRemaining -= got;
    if (delivered >= size / 8) break;
  }
  return delivered;
}
