// <shell>: the content's output is the command line; the program runs
// without a shell with its standard output on a temporary file in
// `shelltemp`, and what it wrote becomes page output. The temporary file is
// created here, never reused when it exists, and removed on every path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/messages.h"
#include "core/pool.h"
#include "core/runtime_error.h"
#include "interp/handlers.h"
#include "mail/shell_process.h"
#include "mail/tags.h"

namespace {

constexpr char kShellRefused[] = "Shell Tag not allowed in secure mode";
constexpr std::size_t kMostTempName = 99;
constexpr std::size_t kCopyPiece = 1024;
constexpr char kTempNameTooLong[] = "The temporary file name of the shell tag is too long; shorten shelltemp";
constexpr std::string_view kTrailingBlanks = "\n\r\t ";

// The temporary file the command writes to, removed when it goes.
class TemporaryOutput {
public:
  explicit TemporaryOutput(std::string name) : name_(std::move(name)) {
    fd_ = open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    error_ = fd_ < 0 ? errno : 0;
  }
  ~TemporaryOutput() { discard(); }
  TemporaryOutput(const TemporaryOutput &) = delete;
  TemporaryOutput &operator=(const TemporaryOutput &) = delete;

  int fd() const { return fd_; }
  int openError() const { return error_; }
  void discard() {
    if (fd_ < 0) return;
    close(fd_);
    unlink(name_.c_str());
    fd_ = -1;
  }

private:
  std::string name_;
  int fd_ = -1;
  int error_ = 0;
};

// "<shelltemp>/<seconds since 1970>.kvx". Processes serving requests side
// by side can meet in one second: a name another command still writes to is
// left to it, and this one takes the process number and a count as well.
std::string temporaryName(RequestContext &ctx, int attempt) {
  std::string dir(configurationInForce(ctx).text(Option::Shelltemp).value_or(""));
  std::string name = dir + '/' + std::to_string(static_cast<long long>(std::time(nullptr)));
  if (attempt > 0) name += "." + std::to_string(static_cast<long>(getpid())) + "." + std::to_string(attempt);
  name += ".kvx";
  if (name.size() > kMostTempName) runtimeErrorWithName(ctx, kTempNameTooLong, poolStrdup(ctx, dir.c_str()));
  return name;
}

[[noreturn]] void startFailed(RequestContext &ctx, int error, const std::string &commandLine, Position pos) {
  char head[96];
  std::snprintf(head, sizeof head, "error during execution of shell command: return code is %d, command='", error);
  const char *text = poolStrdup(ctx, (head + commandLine + "'").c_str());
  addTextMessage(ctx, text, MessageClass::Fatal, pos);
  fatalError(ctx, text, pos, nullptr);
}

// What the page wrote so far reaches its destination before the command
// runs. A file sink's own flush closes its file, which under <writefile>
// must stay open for the command's output: there only the buffer is written.
void flushPageOutput(RequestContext &ctx) {
  if (FILE *file = ctx.env->sink.file) std::fflush(file);
  else sinkFlush(ctx);
}

void copyOutput(RequestContext &ctx, int fd) {
  char piece[kCopyPiece];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, piece, sizeof piece, at)) > 0) {
    sinkWrite(ctx, std::string_view(piece, static_cast<std::size_t>(n)));
    at += n;
  }
}

void runShellTag(Machine &m) {
  RequestContext &ctx = m.ctx;
  Position pos = runPosition(ctx);
  std::string commandText = collectText(m, m.ip + 4, nullValue());
  std::size_t kept = commandText.find_last_not_of(kTrailingBlanks);
  commandText.resize(kept == std::string::npos ? 0 : kept + 1);
  std::optional<TemporaryOutput> output;
  std::string tempName;
  for (int attempt = 0; !output || (output->openError() == EEXIST && attempt < 100); ++attempt) {
    tempName = temporaryName(ctx, attempt);
    output.emplace(tempName);
  }
  // For the message, which is HTML: the command holds what the page put
  // into it, perhaps form input.
  std::string commandLine = htmlEscaped(commandText) + " > " + tempName;
  flushPageOutput(ctx);

  int error = output->openError();
  if (!error) {
    std::optional<std::vector<std::string>> words = commandWords(commandText);
    error = words ? runCommand(*words, output->fd(), kShellTimeLimit) : EINVAL;
  }
  if (error) {
    output->discard();
    startFailed(ctx, error, commandLine, pos);
  }
  copyOutput(ctx, output->fd());
}

} // namespace

int handleShell(Machine &m) {
  if (secureMode(m.ctx)) runtimeError(m.ctx, kShellRefused);
  std::uint32_t total = bodyTagLength(m);
  runShellTag(m);
  m.ip += total;
  return kContinue;
}
