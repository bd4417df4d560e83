// kvxcheck [--write] [--home HOME] PATH...
// kvxcheck [--home HOME] --debug-cookie PAGE
// Compiles pages without a server, for editors and CI. PATH is a page or a
// directory (searched recursively for .kvx files, leaving out directories
// marked with a .kvxcheck-skip file). Each page gets the
// configuration a request for it would get (the global korvex.ini in HOME,
// the local ones beside the page), or where neither exists the nearest
// korvex.ini above the page, or else the defaults (said once on standard
// error). It is compiled as the page driver compiles it, its library first.
// Every message is printed as
//   file:line:column: error: text
// ("warning:" for repairs and notes), the form problem matchers read.
// Exit status: 0 clean, 1 when a page has messages, 2 for a usage or
// configuration error. --write also writes the icode files, so that the
// first request of each page runs it at once.
// --debug-cookie prints the value of a `debug` cookie that gives a browser
// debug rights on PAGE, signed with the secret of PAGE's configuration and
// valid from now for debugcookiehours; only who may read that korvex.ini
// can make one.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/tool_configuration.h"
#include "core/general.h"
#include "core/program_info.h"
#include "core/tickets.h"
#include "server/page_check.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] = "usage: kvxcheck [--write] [--home HOME] PATH... (.kvx pages or directories)\n"
                         "       kvxcheck [--home HOME] --debug-cookie PAGE\n";
constexpr char kHelp[] =
    "usage: kvxcheck [--write] [--home HOME] PATH... (.kvx pages or directories)\n"
    "       kvxcheck [--home HOME] --debug-cookie PAGE\n"
    "Compiles pages as the server would and prints file:line:column: messages.\n"
    "  --write           also write the icode files (default: only check)\n"
    "  --home HOME       the directory of the global korvex.ini (default: the program's directory)\n"
    "  --debug-cookie    print a debug cookie signed with PAGE's secret\n"
    "  --help, --version\n"
    "Directories holding a .kvxcheck-skip file are left out of a directory's search.\n"
    "Exit status: 0 clean, 1 messages, 2 usage or configuration error.\n";

struct Options {
  bool write = false;
  bool debugCookie = false;
  fs::path home;
  std::vector<fs::path> paths;
};

// Paths below the current directory are shown relative to it.
std::string shownPath(std::string_view path) {
  static const std::string current = fs::current_path().string() + "/";
  return path.starts_with(current) ? std::string(path.substr(current.size())) : std::string(path);
}

void printMessage(const CheckMessage &m) {
  std::string where = m.line || m.column ? ":" + std::to_string(m.line) + ":" + std::to_string(m.column) : "";
  std::printf("%s%s: %s: %s\n", shownPath(m.file).c_str(), where.c_str(),
              m.severity == CheckSeverity::Error ? "error" : "warning", m.text.c_str());
}

CheckVerdict checkOne(const Options &options, const std::string &page, bool &noted) {
  PageCheck check = checkPage({options.home.string(), page, std::nullopt,
                               options.write ? IcodeOutput::Write : IcodeOutput::Discard});
  for (const std::string &line : check.configurationLog)
    std::fprintf(stderr, "kvxcheck: %s: %s\n", page.c_str(), line.c_str());
  if (check.origin == ConfigurationOrigin::Defaults && !noted) {
    std::fprintf(stderr, "kvxcheck: note: %s\n", kDefaultsNote);
    noted = true;
  }
  if (check.verdict == CheckVerdict::ConfigurationError)
    std::fprintf(stderr, "kvxcheck: %s: %s\n", shownPath(page).c_str(), check.complaint.c_str());
  for (const CheckMessage &m : check.messages) printMessage(m);
  std::fflush(stdout);
  return check.verdict;
}

// A directory holding this file is left out of a directory's search: its
// pages are broken on purpose (a lesson, a test). Named on its own, a page
// there is checked.
constexpr char kSkipMark[] = ".kvxcheck-skip";

bool isPage(const fs::path &path) { return equalsIgnoringCase(path.extension().string(), ".kvx"); }

// The pages a PATH names, in name order; false when it names nothing usable.
bool collectPages(const fs::path &path, std::vector<std::string> &pages) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error).lexically_normal();
  if (fs::is_regular_file(absolute, error)) {
    pages.push_back(absolute.string());
    return true;
  }
  if (!fs::is_directory(absolute, error)) return false;
  std::vector<std::string> found;
  for (fs::recursive_directory_iterator it(absolute, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    if (it->is_directory(error) && fs::exists(it->path() / kSkipMark, error)) {
      std::fprintf(stderr, "kvxcheck: note: %s skipped: its pages are marked as broken on purpose (%s)\n",
                   shownPath(it->path().string()).c_str(), kSkipMark);
      it.disable_recursion_pending();
    } else if (it->is_regular_file(error) && isPage(it->path())) {
      found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  pages.insert(pages.end(), found.begin(), found.end());
  return !error;
}

// The directory of this program: the home by default, as for zumbreld.
fs::path programDirectory(const char *argv0) {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return (error ? fs::absolute(argv0) : self).parent_path();
}

bool parseArguments(int argc, char **argv, Options &options) {
  options.home = programDirectory(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--write") options.write = true;
    else if (argument == "--debug-cookie") options.debugCookie = true;
    else if (argument == "--home" && i + 1 < argc) options.home = fs::absolute(argv[++i]).lexically_normal();
    else if (argument.starts_with("--home=")) options.home = fs::absolute(argument.substr(7)).lexically_normal();
    else if (argument.starts_with("-")) return false;
    else options.paths.emplace_back(argument);
  }
  return options.debugCookie ? options.paths.size() == 1 && !options.write : !options.paths.empty();
}

int printDebugCookie(const Options &options) {
  std::string page = fs::absolute(options.paths[0]).lexically_normal().string();
  ToolConfiguration tool = loadToolConfiguration(options.home.string(), page);
  std::optional<std::string_view> secret = tool.load.config.text(Option::Secret);
  if (!secret || secret->empty()) {
    std::fprintf(stderr, "kvxcheck: %s: its configuration sets no secret\n", shownPath(page).c_str());
    return 2;
  }
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "%010lld", static_cast<long long>(std::time(nullptr)));
  std::printf("%s\n", signTicket(std::string(stamp) + "debug=kvxcheck", *secret, TicketUse::DebugCookie).c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (answeredHelpOrVersion(argc, argv, "kvxcheck", kHelp)) return 0;
  Options options;
  if (!parseArguments(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options.debugCookie) return printDebugCookie(options);
  std::vector<std::string> pages;
  for (const fs::path &path : options.paths) {
    if (!collectPages(path, pages)) {
      std::fprintf(stderr, "kvxcheck: %s: no such page or directory\n", path.c_str());
      return 2;
    }
  }
  int status = 0;
  bool noted = false;
  for (const std::string &page : pages) {
    switch (checkOne(options, page, noted)) {
    case CheckVerdict::Clean: break;
    case CheckVerdict::Messages: status = std::max(status, 1); break;
    case CheckVerdict::ConfigurationError: status = 2; break;
    }
  }
  return status;
}
