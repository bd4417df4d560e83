#include "control/headless.h"

#include <unistd.h>

#include <cstdio>

#include "control/access_log.h"
#include "control/poll_loop.h"
#include "control/program_environment.h"
#include "control/server_start.h"
#include "control/stop_signals.h"

namespace {

// Bound, started, run and stopped; the settings file is left to the caller.
int serve(const ServerLibrary &library, const ControlContext &context, const ControlSettings &settings) {
  PollLoop loop;
  // The library finds the global korvex.ini next to the program path it is given.
  initPollLoop(loop, library.checkForRequest, (context.home / "zumbreld").string(), settings.user);
  if (!context.options.quiet) loop.onAccessLog = [](const char *line) { writeAccessLine(STDOUT_FILENO, line); };
  library.initServer(&loop.notifier, 1024);
  std::optional<unsigned short> port = startListening(library, settings, context.home);
  if (!port) return 1;
  std::printf("listening on port %u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);
  runPollLoop(loop, stopRequested());
  library.stopServer();
  return 0;
}

} // namespace

int runHeadless(const ControlContext &context) {
  installStopSignals();
  useHomeOdbcIni(context.home);
  LibraryBinding binding = bindServerLibrary(context.programDirectory);
  if (!binding.library) {
    std::fprintf(stderr, "%s\n", binding.error.c_str());
    return 1;
  }
  SettingsRead stored = readCommonSettings(context.home);
  for (const std::string &problem : stored.problems) std::fprintf(stderr, "zumbreld: %s\n", problem.c_str());
  ControlSettings settings = resolvedSettings(context.home, withCommandLine(stored.settings, context.options));
  int status = serve(*binding.library, context, settings);
  // One-off command-line values are not made permanent.
  if (!writeCommonSettings(context.home, stored.settings)) reportWriteFailure(context.home / kSettingsFileName);
  return status;
}
