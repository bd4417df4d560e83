// zumbreld: the control program. With a display it opens its window; with
// --headless, or without a display, it runs the server on a poll loop.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "control/command_line.h"
#include "control/headless.h"
#include "control/program_environment.h"

#ifdef KORVEX_GUI
#include "control/run_window.h"
#endif

namespace {

int run(int argc, char **argv) {
  CommandLineParse parse = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parse.error.empty()) {
    std::fprintf(stderr, "%s\n%s", parse.error.c_str(), kUsage);
    return 2;
  }
  if (parse.options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  ControlContext context = makeControlContext(programDirectory(), parse.options);
#ifdef KORVEX_GUI
  if (!parse.options.headless && displayAvailable()) return runWindow(context, argv[0]);
#endif
  return runHeadless(context);
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "zumbreld: %s\n", error.what());
    return 1;
  }
}
