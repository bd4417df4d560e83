// <writefile name> writes the output of its content into a file ("wb"),
// <writefile name mode> appends to it ("ab"); bytes go as the sink gives
// them. A <break> or <return> in the content closes the file and restores
// the sink before it takes effect.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "builtins/arguments.h"
#include "builtins/file_operations.h"
#include "codegen/code_unit.h"
#include "codegen/opcodes.h"
#include "core/context.h"
#include "core/runtime_error.h"
#include "interp/handlers.h"
#include "mail/tags.h"

namespace {

constexpr char kWritefileRefused[] = "WriteFile Tag not allowed in secure mode";
constexpr char kNameNotString[] = "Parameter of WriteFile must be of type string";
constexpr char kSymbolicLinks[] = "Symbolic Links not allowed.";
constexpr char kCannotOpen[] = "Error opening output file ";
constexpr char kCannotWrite[] = "Error writing output file ";

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using OutputFile = std::unique_ptr<FILE, FileCloser>;

// Without `linksallowed` the last component must not be a link either when
// it is opened, not only when it was looked at.
OutputFile openOutput(const std::string &path, bool append, bool followLinks) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC) | (followLinks ? 0 : O_NOFOLLOW);
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
  FILE *file = fdopen(fd, append ? "ab" : "wb");
  if (!file) close(fd);
  return OutputFile(file);
}

int runWritefileTag(Machine &m, StackSlot &fileName) {
  RequestContext &ctx = m.ctx;
  const Value name = fileName.value;
  if (name.type != ValueType::String) runtimeError(ctx, kNameNotString);
  const char *shown = name.bytes ? name.bytes : "";
  std::optional<std::string> path = systemPath(bytesOf(name));
  bool followLinks = linksAllowed(ctx);
  if (path && !followLinks && leadsThroughSymlink(*path)) runtimeError(ctx, kSymbolicLinks);
  bool append = *m.ip == static_cast<std::uint8_t>(Op::WRITEFILE_MODE);
  OutputFile file = path ? openOutput(*path, append, followLinks) : nullptr;
  if (!file) runtimeErrorWithName(ctx, kCannotOpen, shown);

  RunStatus status;
  {
    SinkGuard guard(ctx);
    useFileSink(ctx, file.get());
    status = run(ctx, m.unit, static_cast<std::uint32_t>(m.ip + 4 - m.code), nullValue());
  }
  // Data the file could not take must not pass for written.
  bool written = !std::ferror(file.get()) && std::fclose(file.release()) == 0;
  if (!written) runtimeErrorWithName(ctx, kCannotWrite, shown);
  return static_cast<int>(status);
}

} // namespace

// <writefile> (stack: the file name value).
int handleWritefile(Machine &m) {
  if (secureMode(m.ctx)) runtimeError(m.ctx, kWritefileRefused);
  needSlots(m, 1);
  std::uint32_t total = bodyTagLength(m);
  int s = runWritefileTag(m, *m.stack.top);
  popSlot(m.stack);
  if (s != static_cast<int>(RunStatus::Normal)) return s;
  m.ip += total;
  return kContinue;
}
