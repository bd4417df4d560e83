// kvxrun [--home HOME] [--time] PAGE [NAME=VALUE ...]
// Runs a page without a server, for cron jobs and scripts, and to time the
// interpreter alone. The page gets the configuration kvxcheck checks it
// with; its icode is loaded when current, else the page (its library first)
// is compiled and the icode written. The NAME=VALUE pairs are its form
// input. The output goes to standard output without a response head; compile
// and run-time errors go to standard error as
//   file:line:column: error: text
// Exit status: 0 when the page ran to its end, 1 for compile messages or a
// run-time error, 2 for a usage or configuration error or a missing page.
// --time adds the compile and run times and the peak of the request pool.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/system_paths.h"
#include "server/page_command.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] = "usage: kvxrun [--home HOME] [--time] PAGE [NAME=VALUE ...]\n";
constexpr char kHelp[] =
    "Runs a korvex page and writes its output, without an HTTP head, to standard output.\n"
    "  PAGE          a .kvx page; its icode is loaded when current, else compiled and written\n"
    "  NAME=VALUE    form input: the page reads VALUE as ff.NAME\n"
    "  --home HOME   the directory of the global korvex.ini (default: this program's)\n"
    "  --time        print the compile and run times and the peak pool memory on standard error\n"
    "Errors go to standard error as file:line:column: error: text. Exit status: 0 when the\n"
    "page ran to its end, 1 for compile messages or a run-time error, 2 for a usage or\n"
    "configuration error.\n";

struct Options {
  fs::path home;
  bool time = false;
  bool help = false;
  CommandRequest request;
};

// Options come before PAGE; everything after it is form input.
bool parseArguments(int argc, char **argv, Options &options) {
  options.home = programDirectory(argv[0]);
  int i = 1;
  for (; i < argc && options.request.page.empty(); ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") options.help = true;
    else if (argument == "--time") options.time = true;
    else if (argument == "--home" && i + 1 < argc) options.home = fs::absolute(argv[++i]).lexically_normal();
    else if (argument.starts_with("--home=")) options.home = fs::absolute(argument.substr(7)).lexically_normal();
    else if (argument.starts_with("-")) return false;
    else options.request.page = fs::absolute(argument).lexically_normal().string();
  }
  for (; i < argc; ++i) {
    std::string_view pair = argv[i];
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    options.request.form.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
  }
  options.request.home = options.home.string();
  return options.help || !options.request.page.empty();
}

// Paths below the current directory are shown relative to it.
std::string shownPath(std::string_view path) {
  static const std::string current = fs::current_path().string() + "/";
  return path.starts_with(current) ? std::string(path.substr(current.size())) : std::string(path);
}

void printMessages(const PageCheck &check) {
  for (const CheckMessage &m : check.messages) {
    std::string where = m.line || m.column ? ":" + std::to_string(m.line) + ":" + std::to_string(m.column) : "";
    std::fprintf(stderr, "%s%s: %s: %s\n", shownPath(m.file).c_str(), where.c_str(),
                 m.severity == CheckSeverity::Error ? "error" : "warning", m.text.c_str());
  }
}

void printTimes(const CommandRun &run) {
  std::string compile = run.compiled ? std::to_string(run.compileSeconds) + " s" : "none (icode current)";
  std::fprintf(stderr, "kvxrun: compile %s, run %f s, peak pool memory %zu KB\n", compile.c_str(), run.runSeconds,
               run.poolBytes / 1024);
}

int statusOf(CommandVerdict verdict) {
  switch (verdict) {
  case CommandVerdict::Ran: return 0;
  case CommandVerdict::ConfigurationError: return 2;
  default: return 1;
  }
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parseArguments(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string &page = options.request.page;
  std::error_code error;
  if (!fs::is_regular_file(page, error)) {
    std::fprintf(stderr, "kvxrun: %s: no such page\n", shownPath(page).c_str());
    return 2;
  }
  CommandRun run = runPageCommand(options.request);
  for (const std::string &line : run.check.configurationLog)
    std::fprintf(stderr, "kvxrun: %s: %s\n", shownPath(page).c_str(), line.c_str());
  if (run.verdict == CommandVerdict::ConfigurationError)
    std::fprintf(stderr, "kvxrun: %s: %s\n", shownPath(page).c_str(), run.check.complaint.c_str());
  printMessages(run.check);
  if (options.time && run.verdict != CommandVerdict::ConfigurationError) printTimes(run);
  return statusOf(run.verdict);
}
