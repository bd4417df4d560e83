#include "frontend/input_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/body.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/pool.h"

namespace {

// The limit is checked before the slot is taken, since index 15 lies past the array. The slot may
// hold a closed source's data, so it is cleared, and fd becomes -1 because 0 is a valid descriptor
// that closeSource would close.
InputSource &push(RequestContext &ctx) {
  InputSources &sources = *ctx.inputs;
  if (sources.count == kMaxInputSources) fatalError(ctx, kIncludeTooDeep, kNoPosition, nullptr);
  InputSource &source = sources.stack[sources.count++];
  source = InputSource{};
  source.fd = -1;
  return source;
}

// A short read is passed on as it is, so only a result of 0 tells the caller that the file has
// ended.
std::size_t readFile(InputSource &source, char *buffer, std::size_t size) {
  for (;;) {
    ssize_t n = read(source.fd, buffer, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or a file that cannot be read (a directory): no more input.
    source.kind = InputKind::Exhausted;
    return 0;
  }
}

// With 10 bytes left and a buffer of 4, successive calls deliver 4, 4 and 2; the last one also
// marks the source exhausted.
std::size_t readString(InputSource &source, char *buffer, std::size_t size) {
  std::size_t n = source.remaining < size ? source.remaining : size;
  if (n) std::memcpy(buffer, source.text, n);
  source.text += n;
  source.remaining -= n;
  if (source.remaining == 0) source.kind = InputKind::Exhausted;
  return n;
}

// A GET reads its query string; POST and PUT read the body until the
// connection delivers nothing more.
std::size_t readRequest(RequestContext &ctx, InputSource &source, char *buffer, std::size_t size) {
  if (isMethod(ctx, "POST") || isMethod(ctx, "PUT")) {
    std::size_t n = readBody(ctx, buffer, size);
    if (n == 0) source.kind = InputKind::Exhausted;
    return n;
  }
  // The first read turns the source into a String, so later reads continue from its position
  // instead of starting the query again. The bytes stay in ctx.env, which must keep them while the
  // source is open.
  const auto &query = ctx.env->queryString;
  source.text = query ? query->data() : nullptr;
  source.remaining = query ? query->size() : 0;
  source.kind = source.remaining ? InputKind::String : InputKind::Exhausted;
  return source.remaining ? readString(source, buffer, size) : 0;
}

// A POST or PUT without Content-Length ends the request here.
void openRequestSource(RequestContext &ctx, const char *pseudoName, SourceKind kind) {
  startBody(ctx);
  std::uint16_t number = registerSource(ctx, pseudoName, nullptr, kind);
  InputSource &source = push(ctx);
  source.kind = InputKind::Request;
  source.fileNumber = number;
}

} // namespace

void createInputSources(RequestContext &ctx) {
  InputSources *sources = poolNew<InputSources>(ctx);
  sources->count = 0;
  ctx.inputs = sources;
}

void releaseInputSources(RequestContext &ctx) {
  // resetSources needs the stack to exist, so a request without one returns here, as does a second
  // release.
  if (!ctx.inputs) return;
  resetSources(ctx);
  ctx.inputs = nullptr;
}

void resetSources(RequestContext &ctx) {
  while (ctx.inputs->count > 0) closeSource(ctx);
}

bool roomForSource(const RequestContext &ctx) { return ctx.inputs->count < kMaxInputSources; }
int openSourceCount(const RequestContext &ctx) { return ctx.inputs->count; }

bool openFileSource(RequestContext &ctx, const char *path, std::uint16_t fileNumber) {
  // Checked before open() although push checks again, so that a descriptor is not already open
  // when the fatal error is raised.
  if (!roomForSource(ctx)) fatalError(ctx, kIncludeTooDeep, kNoPosition, nullptr);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  InputSource &source = push(ctx);
  source.kind = InputKind::File;
  source.fd = fd;
  source.fileNumber = fileNumber;
  return true;
}

void openStringSource(RequestContext &ctx, const char *text, std::size_t length, std::uint16_t fileNumber) {
  InputSource &source = push(ctx);
  // Empty text starts out exhausted, which lets a missing cookie pass a null pointer with length
  // 0.
  source.kind = length ? InputKind::String : InputKind::Exhausted;
  source.text = text;
  source.remaining = length;
  source.fileNumber = fileNumber;
}

void openFormSource(RequestContext &ctx) { openRequestSource(ctx, kFormArgumentsName, SourceKind::FormArguments); }

void openPutSource(RequestContext &ctx) { openRequestSource(ctx, kPutInputName, SourceKind::PutInput); }

void openCookieSource(RequestContext &ctx) {
  std::uint16_t number = registerSource(ctx, kCookieName, nullptr, SourceKind::Cookie);
  const auto &cookie = ctx.env->cookie;
  openStringSource(ctx, cookie ? cookie->data() : nullptr, cookie ? cookie->size() : 0, number);
}

void closeSource(RequestContext &ctx) {
  InputSources &sources = *ctx.inputs;
  if (sources.count == 0) return;
  InputSource &source = sources.stack[--sources.count];
  // Only file sources carry a descriptor; the others still have the -1 set by push.
  if (source.fd >= 0) close(source.fd);
  source.fd = -1;
  source.kind = InputKind::Exhausted;
}

std::size_t readInput(RequestContext &ctx, char *buffer, std::size_t size) {
  InputSources &sources = *ctx.inputs;
  // A zero size must stop here: read() would return 0 for it, and readFile would take that as the
  // end of the file.
  if (sources.count == 0 || size == 0) return 0;
  InputSource &source = sources.stack[sources.count - 1];
  switch (source.kind) {
  case InputKind::File: return readFile(source, buffer, size);
  case InputKind::String: return readString(source, buffer, size);
  case InputKind::Request: return readRequest(ctx, source, buffer, size);
  case InputKind::Exhausted: return 0;
  }
  return 0;
}
