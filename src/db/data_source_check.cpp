#include "db/data_source_check.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "core/general.h"

namespace fs = std::filesystem;

namespace {

using Section = std::map<std::string, std::string>; // names in lower case, as the driver manager ignores case

struct IniText {
  std::string path;
  bool present = false;            // the file exists
  std::optional<std::string> wrong; // it exists and cannot be read
  std::map<std::string, Section> sections;
};

// One odbc.ini or odbcinst.ini: "[name]" sections of "key = value" lines,
// ";" and "#" comments.
IniText readIni(const std::string &path) {
  IniText ini;
  ini.path = path;
  std::error_code error;
  ini.present = fs::exists(path, error);
  if (!ini.present) return ini;
  std::ifstream in(path);
  if (!in) {
    ini.wrong = "cannot read " + path + " as user " + processUserName() + ": " + std::strerror(errno);
    return ini;
  }
  Section *current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = trimmedBlanks(line);
    if (text.empty() || text.front() == ';' || text.front() == '#') continue;
    if (text.front() == '[' && text.back() == ']') {
      current = &ini.sections[asciiLowered(trimmedBlanks(text.substr(1, text.size() - 2)))];
    } else if (std::size_t equals = text.find('='); current && equals != std::string_view::npos) {
      (*current)[asciiLowered(trimmedBlanks(text.substr(0, equals)))] =
          std::string(trimmedBlanks(text.substr(equals + 1)));
    }
  }
  return ini;
}

std::string value(const Section &section, const char *key) {
  auto found = section.find(key);
  return found == section.end() ? std::string() : found->second;
}

std::string systemDirectory() {
  const char *directory = std::getenv("ODBCSYSINI");
  return directory && *directory ? directory : "/etc";
}

// The user's odbc.ini and the system's, in the order they are searched.
std::vector<std::string> dataSourceFiles() {
  std::vector<std::string> files;
  if (const char *user = std::getenv("ODBCINI"); user && *user) {
    files.emplace_back(user);
  } else if (const passwd *entry = getpwuid(geteuid()); entry && entry->pw_dir) {
    files.push_back(std::string(entry->pw_dir) + "/.odbc.ini");
  }
  files.push_back(systemDirectory() + "/odbc.ini");
  return files;
}

std::string driverFile() {
  const char *name = std::getenv("ODBCINSTINI");
  return systemDirectory() + "/" + (name && *name ? name : "odbcinst.ini");
}

struct DriverLibrary {
  std::string path;
  std::optional<std::string> wrong;
};

// The library a data source's Driver names: a path, or the library of its
// section of odbcinst.ini.
DriverLibrary driverLibrary(const std::string &driver, const std::string &where) {
  if (driver.find('/') != std::string::npos) return {driver, std::nullopt};
  IniText drivers = readIni(driverFile());
  if (drivers.wrong) return {"", drivers.wrong};
  auto section = drivers.sections.find(asciiLowered(driver));
  if (section == drivers.sections.end())
    return {"", where + " names the driver " + driver + ", which " + drivers.path + " does not list"};
  std::string library = value(section->second, "driver64");
  return {library.empty() ? value(section->second, "driver") : library, std::nullopt};
}

// SQLite creates a missing database file; with no Database it opens an
// empty one of its own.
std::optional<std::string> sqliteProblem(const Section &source, const std::string &where) {
  std::string database = value(source, "database");
  if (database.empty()) return where + " names no Database (a SQLite driver would open an empty one)";
  std::error_code error;
  if (fs::exists(database, error)) return std::nullopt;
  fs::path directory = fs::path(database).parent_path();
  if (directory.empty()) directory = ".";
  if (access(directory.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  return where + ": its Database " + database + " does not exist and user " + processUserName() +
         " cannot create it in " + directory.string() + ": " + std::strerror(errno);
}

} // namespace

std::string processUserName() {
  uid_t uid = geteuid();
  const passwd *entry = getpwuid(uid);
  return entry && entry->pw_name ? entry->pw_name : "uid " + std::to_string(uid);
}

DataSourceCheck checkDataSource(std::string_view name) {
  auto wrong = [](std::string text) { return DataSourceCheck{DataSourceFinding::Wrong, std::move(text)}; };
  std::vector<std::string> searched;
  for (const std::string &path : dataSourceFiles()) {
    IniText ini = readIni(path);
    // A file skipped would let the next one, or a driver's defaults, stand
    // in for the data source.
    if (ini.wrong) return wrong("data source " + std::string(name) + ": " + *ini.wrong);
    // The installer library, through which drivers read their settings,
    // takes the user's file only where it may write it, and otherwise
    // reads on in the system's while the driver manager found the source.
    if (ini.present && searched.empty() && access(path.c_str(), W_OK) != 0)
      return wrong("data source " + std::string(name) + ": " + path + " is not writable by user " + processUserName() +
                   ", and the ODBC installer library the drivers read their settings through skips such a file");
    searched.push_back(path);
    auto found = ini.sections.find(asciiLowered(name));
    if (found == ini.sections.end()) continue;
    std::string where = "data source " + std::string(name) + " in " + path;
    std::string driver = value(found->second, "driver");
    if (driver.empty()) return wrong(where + " names no Driver");
    DriverLibrary library = driverLibrary(driver, where);
    std::optional<std::string> problem = library.wrong;
    if (!problem && asciiLowered(fs::path(library.path).filename().string()).find("sqlite") != std::string::npos)
      problem = sqliteProblem(found->second, where);
    return problem ? wrong(*problem) : DataSourceCheck{};
  }
  return {DataSourceFinding::Unlisted,
          "data source " + std::string(name) + " is in neither " + searched[0] + " nor " + searched[1]};
}
