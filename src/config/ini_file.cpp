#include "config/ini_file.h"

#include <cstdio>
#include <memory>

#include "core/escape.h"
#include "core/file_cache.h"
#include "core/general.h"
#include "core/system_paths.h"

namespace {

constexpr size_t kLineLimit = 1024;

constexpr char kFormatPrefix[] =
    "<HTML><HEAD><TITLE>korvex Configuration Error</TITLE></HEAD><BODY>The korvex configuration file "
    "`korvex.ini' has an invalid format.<br>\n";
constexpr char kFormatExplanation[] =
    "The proper format contains a list of configuration option<br>\ndefinitions separated by whitespace (space "
    "or tabs) or newlines.<br>\nEach configuration option definition has the following form:<br>\n<br>\n"
    "option-name=value.<br>\n<br>\nThe valid option-name/value combinations are outlined<br>\nin the "
    "<a href=\"/korvex2.0/admin/options.kvx\">Configuration Reference</a> of the korvex User Guide.<br>\n"
    "The configuration options my be specified in any order.<br>\nNot every configuration option is required."
    "<br>\nA string is any character sequence containing no white space, or<br>\nany character sequence enclosed "
    "in double quotes.<br>\nA line starting with `#' is a comment line and is ignored.<br>\nBlank lines are "
    "ignored.<br>\nEach line is limited to a maximum of 1024 characters.<br>\n";
constexpr char kDotDotInLocalPath[] = ".. not allowed in include path of a local `korvex.ini'";
constexpr char kAbsoluteLocalPath[] =
    "Include path in a local `korvex.ini' file is not allowed to be an absolute path";
constexpr char kDotInGlobalCommon[] = ". in include path in common section of global `korvex.ini' ignored";

// Without the cast, bytes above 127 would be negative where char is signed and would split UTF-8
// values as if they were blanks.
bool isControlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string format(const char *pattern, std::string_view a, int line) {
  std::string text(a);
  int n = std::snprintf(nullptr, 0, pattern, text.c_str(), line);
  std::string out(n, '\0');
  std::snprintf(out.data(), n + 1, pattern, text.c_str(), line);
  return out;
}

// Where a format error is: the file and its line, for the log (and the
// tools) and, as a line after the prefix, for the detail page.
struct IniLine {
  const std::string &path;
  int number;
};

ConfigError formatError(const char *logText, const IniLine &at, const std::string &details) {
  return {std::string(logText) + " (" + at.path + ", line " + std::to_string(at.number) + ")",
          kFormatPrefix + ("File: " + htmlEscaped(at.path) + "<br>\n") + details};
}

ConfigError lineTooLong(const IniLine &at) {
  char text[160];
  std::snprintf(text, sizeof text,
                "Error: Config File Line %d too long<br>\nEach line is limited to a maximum of 1024 "
                "characters.<br>\n",
                at.number);
  return formatError("Config File Line too long", at, text);
}

ConfigError unknownOption(std::string_view name, const IniLine &at) {
  return formatError("Unknown configuration option in config file", at,
                     format("Error: Unknown configuration option \"%s\" in Line %d.<br>\n", name, at.number) +
                         kFormatExplanation);
}

ConfigError missingEquals(std::string_view name, const IniLine &at) {
  return formatError("Missing '=' after configuration option in config file", at,
                     format("Error: Missing '=' after configuration option \"%s\" in Line %d.<br>\n", name,
                            at.number) +
                         kFormatExplanation);
}

ConfigError unknownIsolation(std::string_view value, const IniLine &at) {
  return formatError("Unknown value for configuration option \"isolation\" in config file", at,
                     format("Error: Value '%s' unknown for configuration option `isolation' in Line %d.<br>\n",
                            value, at.number) +
                         kFormatExplanation);
}

// "[name]": the name runs to "]" or the line end, without trailing slashes
// and spaces.
std::string sectionName(std::string_view line) {
  // find counts from the `[`, hence the minus one: in `[/web/]` the `]` is at 6, the 5 characters
  // `/web/` are taken and the loop cuts them to `/web`. `[/]` ends up empty, a name that applies
  // to any page.
  std::string_view name = line.substr(1, line.find(']') == std::string_view::npos ? std::string_view::npos
                                                                                   : line.find(']') - 1);
  while (!name.empty() && (name.back() == '/' || name.back() == ' ' || name.back() == '\r' ||
                           name.back() == '\n'))
    name.remove_suffix(1);
  return std::string(name);
}

// One or more "name = value" definitions separated by white space.
std::optional<ConfigError> parseDefinitions(std::string_view line, const IniLine &where, Configuration &config) {
  size_t at = 0;
  auto skipBlanks = [&] {
    while (at < line.size() && isControlOrBlank(line[at])) ++at;
  };
  for (skipBlanks(); at < line.size(); skipBlanks()) {
    size_t nameStart = at;
    while (at < line.size() && !isControlOrBlank(line[at]) && line[at] != '=') ++at;
    std::string_view name = line.substr(nameStart, at - nameStart);
    auto option = findOption(name);
    if (!option) return unknownOption(name, where);
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size() || line[at] != '=') return missingEquals(name, where);
    ++at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::string_view value;
    if (at < line.size() && line[at] == '"') {
      size_t start = ++at;
      while (at < line.size() && line[at] != '"' && line[at] != '\r' && line[at] != '\n') ++at;
      value = line.substr(start, at - start);
      if (at < line.size() && line[at] == '"') ++at;
    } else {
      size_t start = at;
      while (at < line.size() && !isControlOrBlank(line[at])) ++at;
      value = line.substr(start, at - start);
    }
    if (!setOptionFromText(config, *option, value)) return unknownIsolation(value, where);
  }
  return std::nullopt;
}


// One element of an include path, made absolute where it is relative.
std::string includeElement(const IniFile &file, bool common, const std::string &base, std::string_view element,
                           Configuration &config, std::vector<std::string> &log) {
  bool dotDot = element.find("..") != std::string_view::npos;
  bool absolute = element.front() == '/';
  if (!file.global) {
    // Kept in the section's record and not raised here, so it counts only if selectSections picks
    // the section for the page. An absolute path with `..` keeps the second complaint.
    if (dotDot) config.includePathComplaint = kDotDotInLocalPath;
    if (absolute) config.includePathComplaint = kAbsoluteLocalPath;
  }
  if (absolute) return std::string(element);
  if (file.global && common && (element == "." || dotDot)) {
    log.emplace_back(kDotInGlobalCommon);
    return std::string(element);
  }
  return base + std::string(element);
}

void processSectionIncludes(IniFile &file, IniSection &section, bool common, std::vector<std::string> &log) {
  OptionValue &include = section.config[Option::Include];
  if (!include.set) return;
  // In `[/web/shop]`, `lib;/usr/inc` becomes `/web/shop/lib;/usr/inc`: the relative element gets
  // the section's name, the absolute one stays. Relative elements of the common section are based
  // on the ini file's directory instead.
  std::string base = common ? directoryOf(file.path) : section.name;
  if (!base.empty() && base.back() != '/') base += '/';
  std::string result;
  // rest is a view of include.text, so the new path grows in result and replaces the text only
  // after the loop; writing to it earlier would pull the characters from under the view.
  std::string_view rest = include.text;
  for (;;) {
    size_t end = rest.find(';');
    std::string_view element = rest.substr(0, end);
    if (!element.empty()) result += includeElement(file, common, base, element, section.config, log);
    if (end == std::string_view::npos) break;
    result += ';'; // runs of ";" stay as they are
    rest.remove_prefix(end + 1);
  }
  include.text = result;
}

} // namespace

IniRead readIniFile(const std::string &directory, bool global) {
  IniRead read;
  std::string path = directory + "korvex.ini";
  // Read on every request: an unchanged file comes from memory.
  CachedFileBytes whole = cachedFileBytes(path.c_str());
  if (!whole.regular) return read;
  std::unique_ptr<FILE, int (*)(FILE *)> in(
      whole.bytes ? fmemopen(const_cast<char *>(whole.bytes->data()), whole.bytes->size(), "r")
                  : std::fopen(path.c_str(), "rb"),
      std::fclose);
  if (!in) return read;
  IniFile file{path, global, {}};
  file.sections.push_back({"", {}});
  char buffer[kLineLimit + 2];
  int lineNumber = 0;
  while (std::fgets(buffer, sizeof buffer, in.get())) {
    ++lineNumber;
    std::string_view line(buffer);
    // A line may hold at most 1024 characters with its line end.
    if (line.size() > kLineLimit || (line.size() == kLineLimit && line.back() != '\n' && !std::feof(in.get()))) {
      read.error = lineTooLong({path, lineNumber});
      break;
    }
    while (!line.empty() && line.front() >= 1 && line.front() <= 32) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      file.sections.push_back({sectionName(line), {}});
      continue;
    }
    if (auto error = parseDefinitions(line, {path, lineNumber}, file.sections.back().config)) {
      read.error = error;
      break;
    }
  }
  for (IniSection &section : file.sections) {
    section.config.fileName = path;
    section.config.global = global;
  }
  read.file = std::move(file);
  return read;
}

void processIncludePaths(IniFile &file, std::vector<std::string> &log) {
  for (size_t i = 0; i < file.sections.size(); ++i) processSectionIncludes(file, file.sections[i], i == 0, log);
}

Configuration selectSections(const IniFile &file, std::string_view pageDirectory) {
  std::string_view directory = pageDirectory;
  if (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  // Sections later in the file win unless overriding is off. In a local file an `override=off` in
  // the common section already binds the sections after it; in the global file it doesn't.
  Configuration merged;
  for (const IniSection &section : file.sections) {
    const std::string &name = section.name;
    // A plain prefix: [/web/shop] applies to /web/shopping as well.
    bool applies = name.size() <= directory.size() && equalsIgnoringCase(name, directory.substr(0, name.size()));
    if (applies) mergeConfiguration(merged, section.config);
  }
  return merged;
}

ConfigurationLoad loadConfigurationFiles(std::string_view programPath, std::string_view pagePath) {
  ConfigurationLoad load;
  std::string globalDirectory = directoryOf(programPath);
  std::string localDirectory = directoryOf(pagePath);
  bool found = false;
  auto readOne = [&](const std::string &directory, bool global) {
    IniRead read = readIniFile(directory, global);
    if (!read.file) return true;
    found = true;
    processIncludePaths(*read.file, load.log);
    mergeConfiguration(load.config, selectSections(*read.file, localDirectory));
    if (read.error) load.error = read.error;
    return !read.error;
  };
  if (readOne(globalDirectory, true) && !equalsIgnoringCase(globalDirectory, localDirectory))
    readOne(localDirectory, false);
  if (!found && !load.error) {
    load.error = ConfigError{"No config file found",
                             "<HTML><title>Error in korvex</title>\nCan't open resource file `korvex.ini'<br>\n"
                             "Reason: File not found in search path<br>\nThe following search path was used: " +
                                 localDirectory + ";" + globalDirectory + "<br>\n"};
  }
  if (load.error && !load.config[Option::Debugip].set) setOptionFromText(load.config, Option::Debugip, "localhost");
  // Each site's errors go to a log of its own, beside its global korvex.ini;
  // `errorlog=` with no value keeps none.
  if (!load.config[Option::Errorlog].set)
    setOptionFromText(load.config, Option::Errorlog, globalDirectory + std::string(kDefaultErrorLog));
  applyDefaults(load.config);
  return load;
}

// With `secure` off any name passes. The views returned point to string literals and stay valid.
std::optional<std::string_view> includeNameComplaint(const Configuration &config, std::string_view name) {
  if (!config.on(Option::Secure)) return std::nullopt;
  if (!config.on(Option::Includeall) && name.find("..") != std::string_view::npos)
    return "Include filenames must not contain .. when working with includeall=off";
  static constexpr std::string_view kAllowed[] = {".kvx", ".dbk", ".korvex", ".html", ".htm", ".asp", ".htx"};
  // The extension runs from the first dot, not the last: `menu.html` passes, while `menu.v2.html`
  // is tested as `.v2.html` and refused. That also refuses names with `..` when includeall is on.
  size_t dot = name.find('.');
  bool allowed = !name.empty() && name.front() != '/' && dot != std::string_view::npos;
  if (allowed) {
    allowed = false;
    for (std::string_view extension : kAllowed)
      if (equalsIgnoringCase(name.substr(dot), extension)) allowed = true;
  }
  if (!allowed) return "Include filenames must be relative and end on .kvx or .html";
  return std::nullopt;
}
