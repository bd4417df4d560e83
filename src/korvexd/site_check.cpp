#include "korvexd/site_check.h"

#include <cstdlib>
#include <filesystem>
#include <set>

#include "config/ini_file.h"
#include "db/data_source_check.h"

namespace fs = std::filesystem;

namespace {

struct SiteIni {
  std::string directory; // ends with "/"
  IniRead read;
};

// The global korvex.ini, then every one under the document root.
std::vector<SiteIni> siteIniFiles(const Options &o) {
  std::vector<SiteIni> files{{o.home + "/", readIniFile(o.home + "/", true)}};
  std::error_code error;
  for (fs::recursive_directory_iterator walk(o.docroot, fs::directory_options::skip_permission_denied, error), end;
       !error && walk != end; walk.increment(error))
    if (walk->path().filename() == "korvex.ini" && walk->is_regular_file(error)) {
      std::string directory = walk->path().parent_path().string() + "/";
      files.push_back({directory, readIniFile(directory, false)});
    }
  return files;
}

} // namespace

void useHomeOdbcIni(const Options &o) { setenv("ODBCINI", (fs::path(o.home) / "odbc.ini").c_str(), 0); }

std::vector<std::string> siteProblems(const Options &o) {
  std::vector<std::string> problems;
  std::set<std::string> sources, sessionSources;
  bool sessionsInOdbc = false;
  for (const auto &[directory, read] : siteIniFiles(o)) {
    if (read.error) problems.push_back(directory + "korvex.ini: " + read.error->logText);
    if (!read.file) continue;
    for (const IniSection &section : read.file->sections) {
      const Configuration &c = section.config;
      if (auto name = c.text(Option::Datasource); name && !name->empty()) sources.emplace(*name);
      if (auto name = c.text(Option::Sessiondsn); name && !name->empty()) sessionSources.emplace(*name);
      sessionsInOdbc = sessionsInOdbc || c.text(Option::Sessionstore) == "odbc";
    }
  }
  if (sessionsInOdbc) sources.merge(sessionSources);
  for (const std::string &name : sources)
    if (DataSourceCheck check = checkDataSource(name); check.finding != DataSourceFinding::Resolves)
      problems.push_back(check.text);
  return problems;
}
