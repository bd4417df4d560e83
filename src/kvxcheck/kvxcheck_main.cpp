// kvxcheck [--write] [--home HOME] PATH...
// Compiles pages without a server, for editors and CI. PATH is a page or a
// directory (searched recursively for .kvx files). Each page gets the
// configuration a request for it would get (the global korvex.ini in HOME,
// the local ones beside the page) and is compiled as the page driver
// compiles it, its library first. Every message is printed as
//   file:line:column: error: text
// ("warning:" for repairs and notes), the form problem matchers read.
// Exit status: 0 clean, 1 when a page has messages, 2 for a usage or
// configuration error. --write also writes the icode files, so that the
// first request of each page runs it at once.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini_file.h"
#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/general.h"
#include "core/messages.h"
#include "core/positions.h"
#include "server/context_setup.h"
#include "server/page_driver.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] = "usage: kvxcheck [--write] [--home HOME] PATH... (.kvx pages or directories)\n";

enum class PageVerdict { Clean, Messages, ConfigurationError };

struct Options {
  bool write = false;
  fs::path home;
  std::vector<fs::path> paths;
};

// Paths below the current directory are shown relative to it.
std::string shownPath(std::string_view path) {
  static const std::string current = fs::current_path().string() + "/";
  return path.starts_with(current) ? std::string(path.substr(current.size())) : std::string(path);
}

// Messages are one line each: a directory list's line breaks become "; ".
std::string oneLine(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out += text[i];
      continue;
    }
    out += "; ";
    while (i + 1 < text.size() && text[i + 1] == '\t') ++i;
  }
  return out;
}

std::string currentSource; // the file the page driver compiles now

void printMessage(const RequestContext &ctx, Position pos, const char *severity, std::string_view text,
                  const char *info) {
  std::string file = shownPath(pos.file ? sourceFileName(ctx, pos.file) : currentSource);
  std::string where = pos.line || pos.column ? ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column) : "";
  std::printf("%s%s: %s: %s\n", file.c_str(), where.c_str(), severity,
              oneLine(std::string(text) + (info ? info : "")).c_str());
}

// Prints the stored messages and empties the list; false when there were none.
bool printStoredMessages(RequestContext &ctx) {
  ErrorState &state = *ctx.errors;
  bool any = false;
  for (const Message *m = state.messageHead; m; m = m->next) {
    if (m->form > kTextMessageWithInfo) continue;
    bool coded = m->form == kCodedMessage || m->form == kCodedMessageWithInfo;
    const char *severity = m->messageClass == static_cast<int>(MessageClass::Error) ? "error" : "warning";
    printMessage(ctx, m->pos, severity, coded ? messageCodeText(ctx, m->code) : m->text, m->info);
    any = true;
  }
  state.messageHead = state.messageTail = nullptr;
  return any;
}

// After each compilation.
void reportMessages(RequestContext &ctx, const std::string &source, bool compiled) {
  if (!printStoredMessages(ctx) && !compiled) std::printf("%s: error: cannot be opened\n", shownPath(source).c_str());
}

// A fatal message ends the compilation: the messages before it come first.
void reportFatal(RequestContext &ctx, const char *text, Position pos, const char *info) {
  printStoredMessages(ctx);
  printMessage(ctx, pos, "error", text ? text : "", info);
}

// The configuration a request for the page would get; none (and the reason
// on standard error) when the server would refuse the page with a
// configuration error.
bool loadConfiguration(RequestContext &ctx, const fs::path &home, const std::string &page) {
  ConfigurationLoad load = loadConfigurationFiles((home / "zumbreld").string(), page);
  for (const std::string &line : load.log) std::fprintf(stderr, "kvxcheck: %s: %s\n", page.c_str(), line.c_str());
  Configuration &config = ctx.page.configuration = std::move(load.config);
  std::optional<std::string> complaint;
  if (load.error) complaint = load.error->logText;
  else if (!config.on(Option::Includeall) && config.includePathComplaint) complaint = config.includePathComplaint;
  else if (config.overrideComplaint) complaint = config.overrideComplaint;
  if (complaint) {
    std::fprintf(stderr, "kvxcheck: %s: %s\n", shownPath(page).c_str(), oneLine(*complaint).c_str());
    return false;
  }
  // A check leaves no trace in the site's error log or debug directory.
  config[Option::Errorlog] = OptionValue{};
  config[Option::Debugdir] = OptionValue{};
  ctx.env->configuration = &config;
  ctx.page.includeAll = config.on(Option::Includeall);
  return true;
}

PageVerdict checkPage(const Options &options, const std::string &page) {
  auto ctx = createContext();
  // No client: whatever an error page would send goes nowhere.
  ctx->env->clientGone = true;
  ctx->errors->fatalObserver = reportFatal;
  ctx->page.programPath = (options.home / "zumbreld").string();
  ctx->page.pageFile = page;
  currentSource = page;
  PageVerdict verdict = PageVerdict::Messages;
  try {
    if (!loadConfiguration(*ctx, options.home, page)) verdict = PageVerdict::ConfigurationError;
    else if (compilePage(*ctx, page, options.write ? IcodeOutput::Write : IcodeOutput::Discard, reportMessages))
      verdict = PageVerdict::Clean;
  } catch (const RequestAborted &) {
    // A fatal message was printed by reportFatal.
  }
  destroyContext(std::move(ctx));
  return verdict;
}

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
       !error && it != end; it.increment(error))
    if (it->is_regular_file(error) && isPage(it->path())) found.push_back(it->path().string());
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
    else if (argument == "--home" && i + 1 < argc) options.home = fs::absolute(argv[++i]).lexically_normal();
    else if (argument.starts_with("--home=")) options.home = fs::absolute(argument.substr(7)).lexically_normal();
    else if (argument.starts_with("-")) return false;
    else options.paths.emplace_back(argument);
  }
  return !options.paths.empty();
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parseArguments(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::string> pages;
  for (const fs::path &path : options.paths) {
    if (!collectPages(path, pages)) {
      std::fprintf(stderr, "kvxcheck: %s: no such page or directory\n", path.c_str());
      return 2;
    }
  }
  int status = 0;
  for (const std::string &page : pages) {
    switch (checkPage(options, page)) {
    case PageVerdict::Clean: break;
    case PageVerdict::Messages: status = std::max(status, 1); break;
    case PageVerdict::ConfigurationError: status = 2; break;
    }
  }
  return status;
}
