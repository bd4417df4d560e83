// What the control program learns from the system it runs on.
#pragma once

#include <filesystem>

// The directory of the running executable.
std::filesystem::path programDirectory();

// When HOME/odbc.ini exists and ODBCINI is not set, sets ODBCINI to it, so
// the server library's driver manager reads the home's data sources.
void useHomeOdbcIni(const std::filesystem::path &home);

// True when a window can be shown: an X or Wayland display is named, or a Qt
// platform was chosen explicitly.
bool displayAvailable();
