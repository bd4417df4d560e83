#include "control/command_line.h"

#include <charconv>

namespace fs = std::filesystem;

const char kUsage[] = "usage: zumbreld [--headless] [--quiet] [--home HOME] [--port N] [--bind ADDRESS]\n"
                      "                [--docroot DIR] [--sysroot DIR] [--vdir PATH] [--access LIST]\n"
                      "                [--user NAME] [--maxbody BYTES]\n";

namespace {

using TextOption = std::optional<std::string> CommandLine::*;

struct NamedTextOption {
  const char *name;
  TextOption field;
};

constexpr NamedTextOption kTextOptions[] = {
    {"--home", &CommandLine::home},
    {"--bind", &CommandLine::bindAddress},
    {"--docroot", &CommandLine::documentRoot},
    {"--sysroot", &CommandLine::systemDocumentRoot},
    {"--vdir", &CommandLine::virtualDirectory},
    {"--access", &CommandLine::accessList},
    {"--user", &CommandLine::user},
};

// The whole text must be a number: "8080" gives 8080 and "0" is accepted, while "", "80x", "-1"
// and "65536" give none.
std::optional<unsigned short> parsePort(const std::string &text) {
  unsigned value = 0;
  const char *last = text.data() + text.size();
  auto [end, error] = std::from_chars(text.data(), last, value);
  if (text.empty() || error != std::errc() || end != last || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

// Empty text is returned unchanged, so it stays distinguishable from the current directory.
std::string absolute(const std::string &directory) {
  return directory.empty() ? directory : fs::absolute(directory).lexically_normal().string();
}

} // namespace

CommandLineParse parseCommandLine(const std::vector<std::string> &arguments) {
  CommandLineParse parse;
  CommandLine &options = parse.options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    if (name == "--headless") {
      options.headless = true;
      continue;
    }
    if (name == "--quiet") {
      options.quiet = true;
      continue;
    }
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    std::optional<std::string> value;
    if (size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    auto takeValue = [&]() -> bool {
      if (value) return true;
      if (i + 1 >= arguments.size()) return false;
      value = arguments[++i];
      return true;
    };
    bool known = false;
    for (const NamedTextOption &option : kTextOptions) {
      if (name != option.name) continue;
      known = true;
      if (!takeValue()) return {options, "zumbreld: " + name + " needs a value"};
      options.*option.field = *value;
    }
    if (name == "--port") {
      known = true;
      if (!takeValue()) return {options, "zumbreld: --port needs a value"};
      options.port = parsePort(*value);
      if (!options.port) return {options, "zumbreld: --port " + *value + " is not a port number (0 to 65535)"};
    }
    if (name == "--maxbody") {
      known = true;
      if (!takeValue()) return {options, "zumbreld: --maxbody needs a value"};
      options.maxBody = parseByteCount(*value);
      if (!options.maxBody) return {options, "zumbreld: --maxbody " + *value + " is not a number of bytes"};
    }
    if (!known) return {options, "zumbreld: unknown argument " + arguments[i]};
    if (name == "--bind" && !isIpv4Address(*options.bindAddress))
      return {options, "zumbreld: --bind " + *options.bindAddress +
                           " is not an IPv4 address (0.0.0.0 for every interface)"};
  }
  return parse;
}

ControlSettings withCommandLine(ControlSettings settings, const CommandLine &options) {
  if (options.port) settings.port = *options.port;
  if (options.bindAddress) settings.bindAddress = *options.bindAddress;
  if (options.documentRoot) settings.documentRoot = absolute(*options.documentRoot);
  if (options.systemDocumentRoot) settings.systemDocumentRoot = absolute(*options.systemDocumentRoot);
  if (options.virtualDirectory) settings.virtualDirectory = *options.virtualDirectory;
  if (options.accessList) settings.accessList = *options.accessList;
  if (options.user) settings.user = *options.user;
  if (options.maxBody) settings.maxBody = *options.maxBody;
  return settings;
}

ControlContext makeControlContext(const fs::path &programDirectory, const CommandLine &options) {
  // Home starts as the program's directory and is replaced only when --home was given.
  ControlContext context{programDirectory, programDirectory, options};
  if (options.home) context.home = fs::absolute(*options.home).lexically_normal();
  return context;
}
