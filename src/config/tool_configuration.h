// The configuration of a page checked by a tool (kvxcheck, kvx-lsp) rather
// than requested from the server: the same files a request would read where
// they are there, else the nearest korvex.ini above the page, else the
// defaults.
#pragma once

#include <string>
#include <string_view>

#include "config/ini_file.h"

enum class ConfigurationOrigin {
  Home,            // the page's directory or HOME holds a korvex.ini: as a request
  ParentDirectory, // the nearest korvex.ini in a directory above the page, read as the global one
  Defaults,        // no korvex.ini anywhere
};

struct ToolConfiguration {
  ConfigurationLoad load;
  ConfigurationOrigin origin;
  std::string programPath; // stands for the program in the global file's directory
};

// `home` is the directory of the global korvex.ini; `pagePath` is absolute.
ToolConfiguration loadToolConfiguration(const std::string &home, const std::string &pagePath);
