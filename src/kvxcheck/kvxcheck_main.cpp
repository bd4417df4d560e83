// kvxcheck [--write] [--home HOME] PATH...
// kvxcheck [--home HOME] --debug-cookie PAGE
// Compiles pages without a server, for editors and CI. PATH is a page or a
// directory (searched recursively for .kvx files, leaving out directories
// marked with a .kvxcheck-skip file). Each page gets the
// configuration a request for it would get (the global korvex.ini in HOME,
// the local ones beside the page), or where neither exists the nearest
// korvex.ini above the page, or else the defaults (said once on standard
// error). It is compiled as the page driver compiles it, its library first.
// A file that other checked pages include is judged as they use it: a
// function it calls is undefined only when no page that includes it
// defines it first.
// Every message is printed as
//   file:line:column: error: text
// with the column in characters (UTF-16 code units, as editors count)
// ("warning:" for repairs and notes, and for a built-in that sets the
// response head called from the page's main code, where it comes too late),
// the form problem matchers read.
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
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/system_paths.h"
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

// The line of a file (from 1), "" when there is none.
std::string lineOf(const std::string &file, int line) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  for (int n = 0; n < line && std::getline(in, text); ++n) {
  }
  return in ? text : "";
}

// The compiler counts a column in bytes; editors count characters as
// UTF-16 does (one for each byte that starts a character, two for a
// character beyond the BMP).
int characterColumn(const CheckMessage &m) {
  if (m.column <= 1) return m.column;
  std::string text = lineOf(m.file, m.line);
  auto end = std::min(text.size(), static_cast<std::size_t>(m.column - 1));
  int column = 1 + static_cast<int>(static_cast<std::size_t>(m.column - 1) - end);
  for (std::size_t i = 0; i < end; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) column += byte >= 0xF0 ? 2 : 1;
  }
  return column;
}

void printMessage(const CheckMessage &m) {
  std::string where = m.line || m.column ? ":" + std::to_string(m.line) + ":" + std::to_string(characterColumn(m)) : "";
  std::printf("%s%s: %s: %s\n", shownPath(m.file).c_str(), where.c_str(),
              m.severity == CheckSeverity::Error ? "error" : "warning", m.text.c_str());
}

// Prints what a check found; 1 when it printed a message, 2 for a
// configuration error, else 0. A message about an include stands as the
// other checks that read the include see it.
int report(const PageCheck &check, const std::string &page, const std::vector<const PageCheck *> &all, bool &noted) {
  for (const std::string &line : check.configurationLog)
    std::fprintf(stderr, "kvxcheck: %s: %s\n", page.c_str(), line.c_str());
  if (check.origin == ConfigurationOrigin::Defaults && !noted) {
    std::fprintf(stderr, "kvxcheck: note: %s\n", kDefaultsNote);
    noted = true;
  }
  if (check.verdict == CheckVerdict::ConfigurationError) {
    std::fprintf(stderr, "kvxcheck: %s: %s\n", shownPath(page).c_str(), check.complaint.c_str());
    return 2;
  }
  int status = 0;
  for (const CheckMessage &m : check.messages)
    if (standsInIncluders(m, includersOf(m.file, all))) {
      printMessage(m);
      status = 1;
    }
  std::fflush(stdout);
  return status;
}

// The pages a PATH names, in name order; false when it names nothing usable.
bool collectPages(const fs::path &path, std::vector<std::string> &pages) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error).lexically_normal();
  if (fs::is_regular_file(absolute, error)) {
    pages.push_back(absolute.string());
    return true;
  }
  if (!fs::is_directory(absolute, error)) return false;
  std::vector<std::string> skipped;
  std::vector<std::string> found = pagesBelow(absolute.string(), &skipped);
  for (const std::string &directory : skipped)
    std::fprintf(stderr, "kvxcheck: note: %s skipped: its pages are marked as broken on purpose (%s)\n",
                 shownPath(directory).c_str(), kSkipMark);
  pages.insert(pages.end(), found.begin(), found.end());
  return true;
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
  // All pages are checked before any is reported: an include is judged by the pages that include it.
  std::vector<PageCheck> checks;
  for (const std::string &page : pages)
    checks.push_back(checkPage({options.home.string(), page, std::nullopt,
                                options.write ? IcodeOutput::Write : IcodeOutput::Discard}));
  std::vector<const PageCheck *> all;
  for (const PageCheck &check : checks) all.push_back(&check);
  int status = 0;
  bool noted = false;
  for (std::size_t i = 0; i < pages.size(); ++i) status = std::max(status, report(checks[i], pages[i], all, noted));
  return status;
}
