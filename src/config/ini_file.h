// Reading korvex.ini files and assembling the configuration of a page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuration.h"

// A fatal configuration error: the text for the log and the detail page.
struct ConfigError {
  std::string logText;
  std::string detailPage;
};

struct IniSection {
  std::string name; // a directory; empty for the common section
  Configuration config;
};

struct IniFile {
  std::string path;
  bool global = false;
  std::vector<IniSection> sections; // the common section first
};

struct IniRead {
  std::optional<IniFile> file; // none when the file does not exist
  std::optional<ConfigError> error;
};

// Reads `directory`korvex.ini; `directory` ends with "/".
IniRead readIniFile(const std::string &directory, bool global);

// Prefixes the relative include paths of every section with its directory and
// records complaints; log lines for the error log are appended to `log`.
void processIncludePaths(IniFile &file, std::vector<std::string> &log);

// The merge of the sections that apply to a page directory, in file order.
Configuration selectSections(const IniFile &file, std::string_view pageDirectory);

// The error log's name in HOME when korvex.ini names none.
constexpr char kDefaultErrorLog[] = "korvex-error.log";

struct ConfigurationLoad {
  Configuration config;
  std::optional<ConfigError> error;
  std::vector<std::string> log; // lines for the error log
};

// The configuration of a page: the global korvex.ini beside the program,
// then the page directory's own, merged, with defaults applied.
ConfigurationLoad loadConfigurationFiles(std::string_view programPath, std::string_view pagePath);

// Checks a name a page wants to include under `secure`; the fatal message to
// raise (with the name as info), or none.
std::optional<std::string_view> includeNameComplaint(const Configuration &config, std::string_view name);
