#include "server/context.h"

std::unique_ptr<RequestContext> createContext() {
  auto ctx = std::make_unique<RequestContext>();
  createEnvironment(*ctx);
  return ctx;
}

void destroyContext(std::unique_ptr<RequestContext> ctx) {
  if (!ctx) return;
  destroyEnvironment(*ctx);
}
