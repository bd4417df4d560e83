#include "core/runtime_error.h"

#include <cstdio>

#include "core/errors.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/value.h"

Position runPosition(RequestContext &ctx) {
  if (!ctx.values || !ctx.values->currentPosition) return kNoPosition;
  return ctx.values->currentPosition(ctx);
}

void runtimeError(RequestContext &ctx, const char *text) {
  addTextMessage(ctx, text, MessageClass::Fatal, runPosition(ctx));
  // addTextMessage does not return for the fatal class.
  fatalError(ctx, text, runPosition(ctx), nullptr);
}

void runtimeErrorWithName(RequestContext &ctx, const char *text, const char *name) {
  addTextMessageWithInfo(ctx, text, MessageClass::Fatal, runPosition(ctx), InfoClass::Text, name);
  fatalError(ctx, text, runPosition(ctx), nullptr);
}

void internalError(RequestContext &ctx, const char *format, int number) {
  char text[128];
  std::snprintf(text, sizeof text, format, number);
  addTextMessage(ctx, poolStrdup(ctx, text), MessageClass::Fatal, kNoPosition);
  fatalError(ctx, text, kNoPosition, nullptr);
}

void runtimeWarning(RequestContext &ctx, const char *text) {
  addTextMessage(ctx, text, MessageClass::Error, runPosition(ctx));
}
