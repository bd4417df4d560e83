// zumbreld: the control program. With a display it opens its window; with
// --headless, or without a display, it runs the server on a poll loop.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "control/command_line.h"
#include "control/headless.h"
#include "control/program_environment.h"
#include "core/program_info.h"

#ifdef KORVEX_GUI
#include "control/run_window.h"
#endif

namespace {

constexpr char kHelp[] =
    "usage: zumbreld [--headless] [--quiet] [--home HOME] [--port N] [--bind ADDRESS]\n"
    "                [--docroot DIR] [--sysroot DIR] [--vdir PATH] [--access LIST] [--user NAME]\n"
    "The development server: a window, or without a display (or with --headless) the server alone.\n"
    "Options override HOME/zumbreld.ini for one run.\n"
    "  --headless        no window (default: a window where there is a display)\n"
    "  --quiet           no access log on standard output (default: one line per request)\n"
    "  --home HOME       settings, korvex.ini and odbc.ini (default: the program's directory)\n"
    "  --port N          the port (default: 81; 0 takes a free one)\n"
    "  --bind ADDRESS    the address to listen on (default: 127.0.0.1)\n"
    "  --docroot DIR     the document root (default: HOME/htdocs)\n"
    "  --sysroot DIR     the system document root (default: the document root)\n"
    "  --vdir PATH       the virtual directory of the system document root\n"
    "  --access LIST     the client addresses let in (default: the settings' list; *: all)\n"
    "  --user NAME       the user pages run as\n"
    "  --help, --version\n";

int run(int argc, char **argv) {
  if (answeredHelpOrVersion(argc, argv, "zumbreld", kHelp)) return 0;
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
