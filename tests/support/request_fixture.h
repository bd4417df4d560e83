// A request context outside the server: its client is one end of a socket
// pair, its error log a temporary file, so tests see what a request sends and
// logs, also when it ends early.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "server/context_setup.h"

struct RequestFixture {
  std::unique_ptr<RequestContext> ctx;
  Configuration config;
  std::filesystem::path logPath;
  int peer = -1;

  RequestFixture() {
    ctx = createContext();
    static int serial = 0;
    logPath = std::filesystem::temp_directory_path() /
              ("korvex-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log");
    setOptionFromText(config, Option::Errorlog, logPath.string());
    ctx->env->configuration = &config;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ctx->env->socket = fds[0];
      peer = fds[1];
      fcntl(peer, F_SETFL, O_NONBLOCK);
    }
  }
  ~RequestFixture() {
    if (ctx && ctx->env) close(ctx->env->socket);
    ctx.reset();
    if (peer >= 0) close(peer);
    std::filesystem::remove(logPath);
  }
  RequestContext &context() { return *ctx; }

  // Everything the client has been sent so far.
  std::string clientOutput() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(peer, buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }
  std::string errorLog() const {
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // What `write` sends to the current sink.
  std::string collect(const std::function<void()> &write) {
    std::string out;
    OutputSink saved = saveSink(*ctx);
    useCollectingSink(*ctx, out);
    write();
    restoreSink(*ctx, saved);
    return out;
  }
};
