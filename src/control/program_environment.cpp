/*
 * Looks up the executable's directory, the ODBC settings file and the display from the running
 * process's surroundings.
 */
#include "control/program_environment.h"

#include <cstdlib>

namespace fs = std::filesystem;

fs::path programDirectory() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  // Falls back to the working directory when the link cannot be read.
  return error ? fs::current_path() : executable.parent_path();
}

void useHomeOdbcIni(const fs::path &home) {
  fs::path file = home / "odbc.ini";
  std::error_code error;
  if (std::getenv("ODBCINI") == nullptr && fs::is_regular_file(file, error)) setenv("ODBCINI", file.c_str(), 0);
}

bool displayAvailable() {
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char *value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (value && *value) return true;
  }
  return false;
}
