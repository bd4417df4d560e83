#include "config/tool_configuration.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr char kIniName[] = "korvex.ini";

bool holdsIni(const fs::path &directory) {
  std::error_code error;
  return fs::is_regular_file(directory / kIniName, error);
}

// The program's name only gives the directory of the global file.
std::string programIn(const fs::path &directory) { return (directory / "zumbreld").string(); }

} // namespace

ToolConfiguration loadToolConfiguration(const std::string &home, const std::string &pagePath) {
  fs::path pageDirectory = fs::path(pagePath).lexically_normal().parent_path();
  if (holdsIni(pageDirectory) || holdsIni(home))
    return {loadConfigurationFiles(programIn(home), pagePath), ConfigurationOrigin::Home, programIn(home)};
  for (fs::path up = pageDirectory.parent_path();; up = up.parent_path()) {
    if (holdsIni(up))
      return {loadConfigurationFiles(programIn(up), pagePath), ConfigurationOrigin::ParentDirectory, programIn(up)};
    if (up == up.parent_path()) break;
  }
  ToolConfiguration defaults{{}, ConfigurationOrigin::Defaults, programIn(home)};
  applyDefaults(defaults.load.config);
  return defaults;
}
