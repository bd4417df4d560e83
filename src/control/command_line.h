// zumbreld [--headless] [--quiet] [--home HOME] [--port N] [--bind ADDRESS] [--docroot DIR]
//          [--sysroot DIR] [--vdir PATH] [--access LIST] [--user NAME] [--maxbody BYTES]
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/control_settings.h"

struct CommandLine {
  bool headless = false;
  bool help = false;
  bool quiet = false; // no access log on standard output
  std::optional<std::string> home;
  std::optional<unsigned short> port;
  std::optional<std::string> bindAddress;
  std::optional<std::string> documentRoot;
  std::optional<std::string> systemDocumentRoot;
  std::optional<std::string> virtualDirectory;
  std::optional<std::string> accessList;
  std::optional<std::string> user;
  std::optional<long long> maxBody;
};

struct CommandLineParse {
  CommandLine options;
  std::string error; // empty when the arguments were understood
};

extern const char kUsage[];

// Options take their value as the next argument or after "=".
CommandLineParse parseCommandLine(const std::vector<std::string> &arguments);

// The settings for this run: the file's values with the command line's on
// top. Directories given on the command line are taken relative to the
// current directory.
ControlSettings withCommandLine(ControlSettings settings, const CommandLine &options);

// Everything a run of the control program starts from.
struct ControlContext {
  std::filesystem::path programDirectory; // where libkorvexserver.so and newwebsite are
  std::filesystem::path home;             // zumbreld.ini, korvex.ini, the .url files
  CommandLine options;
};

// HOME from --home (made absolute), else the program's directory.
ControlContext makeControlContext(const std::filesystem::path &programDirectory, const CommandLine &options);
