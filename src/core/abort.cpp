#include "core/abort.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/configuration.h"
#include "core/context.h"

namespace {
constexpr size_t kLogLineLimit = 4095;
}

void writeErrorLog(RequestContext &ctx, std::string_view message) {
  const Environment &env = *ctx.env;
  if (!env.configuration || env.configuration->errorlog().empty()) return;
  std::string path(env.configuration->errorlog());
  char stamp[64];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "[%a %b %d %H:%M:%S %Y]", &local);
  std::string line = stamp;
  line += " from: " + env.clientAddress + ", url: ";
  line += localUrl(ctx);
  line += ", ";
  line += message;
  if (line.size() > kLogLineLimit - 1) line.resize(kLogLineLimit - 1);
  line += '\n';
  // Standard error is written as it is: under systemd it is a socket to the
  // journal, which cannot be opened by its name.
  if (path == "/dev/stderr") {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  FILE *log = std::fopen(path.c_str(), "a");
  bool written = log && std::fwrite(line.data(), 1, line.size(), log) == line.size();
  if (log && std::fclose(log) != 0) written = false;
  // The line is not lost with the log: it goes to the server's own output.
  if (!written)
    std::fprintf(stderr, "korvex: the error log %s cannot be written (%s): %s", path.c_str(), std::strerror(errno),
                 line.c_str());
}

void abortRequest(RequestContext &ctx, const char *format, ...) {
  char message[kLogLineLimit + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string text = "korvex request exited: ";
  text += message;
  // The database work is rolled back and the connection closed when the
  // context is released (releaseDatabaseState), which this unwinding reaches.
  writeErrorLog(ctx, text);
  noteAccess(ctx, AccessNote::Aborted);
  ctx.env->aborting = true;
  flushClient(ctx);
  throw RequestAborted{};
}
