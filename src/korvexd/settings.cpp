#include "korvexd/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/system_paths.h"

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: korvexd --docroot DIR [--home HOME] [--listen unix:/path|HOST:PORT] [--workers N]\n"
    "               [--max-requests N] [--request-timeout S] [--graceful-timeout S]\n"
    "               [--slowlog-timeout S] [--slowlog FILE] [--profile-slow S] [--max-body-size MB]\n"
    "               [--status HOST:PORT] [--allow LIST] [--trust-remote-user] [--development]\n"
    "               [--check]\n";

// Every setting, by the name it has on the command line (after "--") and in
// the settings file.
struct Setting {
  std::string_view name;
  std::variant<std::string Options::*, int Options::*, bool Options::*, double Options::*> field;
  int limit = 0; // numbers: the largest allowed
};

namespace {

constexpr int kNoLimit = 1 << 30;
const Setting kSettings[] = {
    {"home", &Options::home},
    {"docroot", &Options::docroot},
    {"listen", &Options::listen},
    {"status", &Options::status},
    {"allow", &Options::allow},
    {"slowlog", &Options::slowlog},
    {"workers", &Options::workers, kMaxWorkers},
    {"max-requests", &Options::maxRequests, kNoLimit},
    {"request-timeout", &Options::requestTimeout, kNoLimit},
    {"graceful-timeout", &Options::gracefulTimeout, kNoLimit},
    {"slowlog-timeout", &Options::slowlogTimeout, kNoLimit},
    {"profile-slow", &Options::profileSlow},
    {"max-body-size", &Options::maxBodySize, 1 << 20},
    {"trust-remote-user", &Options::trustRemoteUser},
    {"development", &Options::development},
};

const Setting *findSetting(std::string_view name) {
  for (const Setting &s : kSettings)
    if (s.name == name) return &s;
  return nullptr;
}

// Sets one setting from its text; the complaint when the text does not fit.
std::optional<std::string> assign(Options &o, const Setting &s, const std::string &text) {
  if (auto text_ = std::get_if<std::string Options::*>(&s.field)) {
    o.*(*text_) = text;
  } else if (auto flag = std::get_if<bool Options::*>(&s.field)) {
    bool on = text == "on" || text == "yes" || text == "true" || text == "1";
    if (!on && text != "off" && text != "no" && text != "false" && text != "0")
      return std::string(s.name) + " takes on or off, not " + text;
    o.*(*flag) = on;
  } else if (auto seconds = std::get_if<double Options::*>(&s.field)) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > 1e6)
      return std::string(s.name) + " " + text + " is not a number of seconds from 0 to 1000000";
    o.*(*seconds) = value;
  } else {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 || value > s.limit)
      return std::string(s.name) + " " + text + " is not a number from 1 to " + std::to_string(s.limit);
    o.*std::get<int Options::*>(s.field) = value;
  }
  return std::nullopt;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// HOME/korvexd.conf: "name = value" lines, "#" comments. A missing file is
// no error; a line that is not a setting is.
std::optional<std::string> readSettingsFile(const fs::path &file, Options &o) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string text = trimmed(line);
    if (text.empty() || text.front() == '#') continue;
    std::size_t equals = text.find('=');
    const Setting *s = equals == std::string::npos ? nullptr : findSetting(trimmed(text.substr(0, equals)));
    std::string where = file.string() + ":" + std::to_string(number) + ": ";
    if (!s) return where + "not a setting: " + text;
    if (s->name == "home") return where + "home is set on the command line only";
    if (std::optional<std::string> complaint = assign(o, *s, trimmed(text.substr(equals + 1)))) return where + *complaint;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> parseCommandLine(int argc, char **argv, Given &given) {
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    const Setting *s = argument.starts_with("--") ? findSetting(argument.substr(2)) : nullptr;
    if (!s) return "korvexd: unknown argument " + std::string(argument) + "\n" + kUsage;
    if (std::holds_alternative<bool Options::*>(s->field)) {
      given.emplace_back(s, "on");
      continue;
    }
    if (i + 1 >= argc) return "korvexd: " + std::string(argument) + " needs a value\n" + kUsage;
    given.emplace_back(s, argv[++i]);
  }
  return std::nullopt;
}

std::optional<std::string> loadOptions(const Given &given, const char *program, Options &o) {
  o = Options{};
  for (const auto &[s, value] : given)
    if (s->name == "home") o.home = value;
  fs::path home = o.home.empty() ? fs::path(program).parent_path() : fs::path(o.home);
  o.home = fs::absolute(home).lexically_normal().string();
  if (std::optional<std::string> problem = readSettingsFile(fs::path(o.home) / "korvexd.conf", o)) return problem;
  for (const auto &[s, value] : given)
    if (std::optional<std::string> complaint = assign(o, *s, value)) return *complaint;
  if (o.docroot.empty()) return std::string("--docroot is missing\n") + kUsage;
  if (std::error_code error; !fs::is_directory(fs::absolute(o.docroot), error))
    return "the document root " + o.docroot + " is not a directory";
  if (o.listen.empty()) o.listen = "unix:" + (fs::path(o.home) / "korvexd.sock").string();
  if (o.slowlog.empty()) o.slowlog = (fs::path(o.home) / "korvexd-slow.log").string();
  if (o.profileSlow > 0 && o.slowlogTimeout == 0)
    return std::string("--profile-slow stores profiles beside the slow log: it needs --slowlog-timeout too");
  if (o.workers == 0) o.workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 256u));
  return std::nullopt;
}

WorkerSettings workerSettings(const Options &o) {
  WorkerSettings settings;
  settings.site = {(fs::path(o.home) / "korvexd").string(), fs::absolute(o.docroot).lexically_normal().string(),
                   o.development, o.trustRemoteUser};
  settings.maxRequests = static_cast<std::uint64_t>(o.maxRequests);
  settings.writeTimeoutSeconds = o.requestTimeout;
  if (!o.listen.starts_with("unix:")) settings.allow = o.allow;
  settings.body.total = static_cast<std::uint64_t>(o.maxBodySize) * 1024 * 1024;
  settings.body.spillDirectory = systemTempDirectory();
  if (o.profileSlow > 0)
    settings.site.slowProfiles =
        SlowProfiles{static_cast<std::uint64_t>(o.profileSlow * 1e9), profileDirectoryBeside(o.slowlog)};
  return settings;
}

