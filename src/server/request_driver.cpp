#include "server/request_driver.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "core/abort.h"
#include "core/context.h"
#include "server/context_setup.h"

namespace {

// A request that threw what no part of the server expects.
constexpr std::string_view kInternalError =
    "HTTP/1.0 500 Internal Server Error\r\nServer: korvex\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n"
    "<HTML><HEAD><TITLE>500 Internal Server Error</TITLE></HEAD><BODY><H1>Internal Server Error</H1>"
    "</BODY></HTML>";

const RequestFrontEnd &frontEndOf(const Environment &env) {
  return *static_cast<const RequestFrontEnd *>(env.sendTarget);
}

void connectFrontEnd(Environment &env, const RequestFrontEnd &frontEnd) {
  env.sendTarget = const_cast<RequestFrontEnd *>(&frontEnd);
  env.send = [](Environment &e, const char *bytes, size_t length) { return frontEndOf(e).send(bytes, length); };
  if (frontEnd.sendFile)
    env.sendFile = [](Environment &e, FilePart part) { frontEndOf(e).sendFile(std::move(part)); };
}

// Tells the front end of the running context, and that it is gone (before
// the context goes) however the request ends.
struct RunningNote {
  void (*running)(RequestContext *ctx);
  RunningNote(void (*r)(RequestContext *), RequestContext &ctx) : running(r) {
    if (running) running(&ctx);
  }
  ~RunningNote() {
    if (running) running(nullptr);
  }
};

void sendAll(const RequestFrontEnd &frontEnd, std::string_view bytes) {
  while (!bytes.empty()) {
    long sent = frontEnd.send(bytes.data(), bytes.size());
    if (sent < 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// The log says what; a client that has seen nothing of an answer gets one.
void requestFailed(const RequestFrontEnd &frontEnd, RequestContext *ctx, const char *what) {
  std::fprintf(stderr, "%s: the request %s failed: %s\n", frontEnd.program, frontEnd.uri().c_str(), what);
  if (ctx && ctx->env->answerLeft) return;
  sendAll(frontEnd, kInternalError);
}

} // namespace

void driveRequest(const RequestFrontEnd &frontEnd) {
  std::uint64_t started = profileClock();
  std::unique_ptr<RequestContext> ctx;
  // A profile holds back a debug client's answer: it goes out before the
  // log's 500 would.
  auto endProfile = [&] {
    if (ctx) finishRequestProfile(*ctx, frontEnd.slowProfiles);
  };
  try {
    ctx = createContext();
    ctx->env->startedNs = started;
    connectFrontEnd(*ctx->env, frontEnd);
    if (frontEnd.slowProfiles) startProfile(*ctx, started, ProfileToolbar::Off);
    RunningNote running(frontEnd.running, *ctx);
    try {
      frontEnd.answer(*ctx);
      flushClient(*ctx);
    } catch (const RequestAborted &) {
      // The request ended early; what it wrote has gone out.
    }
    endProfile();
  } catch (const std::exception &e) {
    endProfile();
    requestFailed(frontEnd, ctx.get(), e.what());
  } catch (...) {
    endProfile();
    requestFailed(frontEnd, ctx.get(), "an exception of unknown type");
  }
  destroyContext(std::move(ctx));
}
