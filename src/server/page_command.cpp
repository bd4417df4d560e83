#include "server/page_command.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/form_fields.h"
#include "core/pool.h"
#include "interp/frame.h"
#include "server/context_setup.h"
#include "server/page_driver.h"

namespace {

// The run under way: the fatal observer has only the context to go by, and
// one thread runs one page at a time.
thread_local CommandRun *running = nullptr;
thread_local const std::string *runningPage = nullptr;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The client's bytes go to the command's output descriptor (in sendTarget).
long writeToOutput(Environment &env, const char *bytes, size_t length) {
  int fd = *static_cast<const int *>(env.sendTarget);
  ssize_t written;
  do written = write(fd, bytes, length);
  while (written < 0 && errno == EINTR);
  return written;
}

// A run-time error ends the run with its message: the output so far stays,
// no error page follows it and the page's _stdOnError does not run.
[[noreturn]] void endRun(RequestContext &ctx, const char *text, Position pos, const char *info) {
  takeStoredMessages(ctx, *runningPage, running->check.messages);
  running->check.messages.push_back(positionedMessage(ctx, *runningPage, pos, CheckSeverity::Error, text, info));
  ctx.env->aborting = true;
  flushClient(ctx);
  throw RequestAborted{};
}

void enterFormInput(RequestContext &ctx, const CommandRequest &request) {
  Value &ff = interpState(ctx).formScope;
  FormFields fields(ctx, newTupleValue(ctx, ff, kFormCapacity));
  for (const auto &[name, value] : request.form)
    if (Field *field = fields.select(name)) fields.store(field, copiedString(ctx, value));
}

// What a request would set up before the page driver, for this page.
bool prepare(RequestContext &ctx, const CommandRequest &request, CommandRun &run) {
  if (!configureForTool(ctx, request.home, request.page, run.check)) return false;
  Configuration &config = ctx.page.configuration;
  // An abort without a run-time error says why only in the error log.
  setOptionFromText(config, Option::Errorlog, "/dev/stderr");
  if (config.number(Option::Memlimit) > 0) setPoolLimit(ctx, std::int64_t{config.number(Option::Memlimit)} * 1024);
  enterFormInput(ctx, request);
  return true;
}

enum class Attempt { Ran, Failed, NotCurrent, Refused };

// One run from the page's icode in a context of its own.
Attempt runFromIcode(const CommandRequest &request, CommandRun &run) {
  auto ctx = createContext();
  Environment &env = *ctx->env;
  env.send = writeToOutput;
  env.sendTarget = const_cast<int *>(&request.output);
  env.headSent = true; // the output has no response head
  env.developmentRequests = false;
  ctx->errors->fatalObserver = endRun;
  ctx->page.pageFile = request.page;
  Attempt attempt = Attempt::Ran;
  auto start = std::chrono::steady_clock::now();
  try {
    if (!prepare(*ctx, request, run)) {
      attempt = Attempt::Refused;
    } else {
      start = std::chrono::steady_clock::now(); // the run's time leaves the configuration out
      if (!runCurrentPage(*ctx, request.page)) attempt = Attempt::NotCurrent;
      else flushClient(*ctx);
    }
  } catch (const RequestAborted &) {
    attempt = Attempt::Failed;
  }
  run.runSeconds = secondsSince(start);
  run.poolBytes = poolBytes(*ctx);
  destroyContext(std::move(ctx));
  return attempt;
}

CommandVerdict verdictOf(Attempt attempt) {
  switch (attempt) {
  case Attempt::Ran: return CommandVerdict::Ran;
  case Attempt::Refused: return CommandVerdict::ConfigurationError;
  default: return CommandVerdict::RunError;
  }
}

// Compiles the page as a request would before its compile redirect; false
// (with the verdict) when it cannot run.
bool compileForRun(const CommandRequest &request, CommandRun &run) {
  auto start = std::chrono::steady_clock::now();
  run.check = checkPage({request.home, request.page, std::nullopt, IcodeOutput::Write});
  run.compileSeconds = secondsSince(start);
  run.compiled = true;
  if (run.check.verdict == CheckVerdict::Clean) return true;
  run.verdict = run.check.verdict == CheckVerdict::ConfigurationError ? CommandVerdict::ConfigurationError
                                                                       : CommandVerdict::CompileMessages;
  return false;
}

} // namespace

CommandRun runPageCommand(const CommandRequest &request) {
  CommandRun run;
  running = &run;
  runningPage = &request.page;
  Attempt attempt = runFromIcode(request, run);
  if (attempt == Attempt::NotCurrent && compileForRun(request, run)) {
    attempt = runFromIcode(request, run);
    // Written, yet not current: another process changed the page meanwhile.
    if (attempt == Attempt::NotCurrent)
      run.check.messages.push_back({request.page, 0, 0, CheckSeverity::Error, "changed while it was compiled"});
  }
  if (!run.compiled || run.check.verdict == CheckVerdict::Clean) run.verdict = verdictOf(attempt);
  running = nullptr;
  runningPage = nullptr;
  return run;
}
