/*
 * Gives the tests a throwaway directory and points unixODBC at it through environment variables,
 * then deletes it when the run ends. The directory's path lives in one shared string that SetUp
 * fills and path() reads, so the file helpers may be called only once SetUp has run. A test lays
 * down ini text with reset or writeFile and lets the driver manager or the installer code work on
 * it. It then checks the outcome as parsed text through readIni, or through ODBC calls with
 * systemDataSources.
 */
#include "dsninstall/odbc_sandbox.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sandbox {
namespace {

std::string &sandboxDirectory() {
  static std::string directory;
  return directory;
}

class OdbcSandbox : public ::testing::Environment {
public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvxodbc-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so from here on pattern holds the real directory name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    sandboxDirectory() = pattern;
    setenv("ODBCSYSINI", pattern.c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("ODBCINI", (pattern + "/user-odbc.ini").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(sandboxDirectory(), ignored);
  }
};

// Runs during static initialisation, before main starts the tests; googletest owns the object and
// deletes it.
const auto *registered = ::testing::AddGlobalTestEnvironment(new OdbcSandbox);

std::string trim(const std::string &text) {
  size_t begin = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t\r");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

} // namespace

std::string directory() { return sandboxDirectory(); }

std::string path(const std::string &name) { return directory() + "/" + name; }

void writeFile(const std::string &name, const std::string &text) {
  // Also clears away a directory standing under this name, which opening a stream could not
  // replace.
  std::filesystem::remove_all(path(name));
  std::ofstream(path(name), std::ios::binary) << text;
}

std::string readFile(const std::string &name) {
  std::ifstream in(path(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void reset(const std::string &odbcinstIni) {
  writeFile("odbcinst.ini", odbcinstIni);
  writeFile("odbc.ini", "");
  writeFile("user-odbc.ini", "");
}

std::vector<IniSection> readIni(const std::string &name) {
  std::vector<IniSection> sections;
  std::istringstream in(readFile(name));
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Repeated sections stay separate elements, while a repeated key within one keeps its last
      // value.
      sections.push_back({line.substr(1, line.size() - 2), {}});
    } else if (size_t equals = line.find('='); equals != std::string::npos && !sections.empty()) {
      sections.back().entries[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
    }
  }
  return sections;
}

std::map<std::string, std::string> systemDataSources() {
  std::map<std::string, std::string> sources;
  SQLHENV env = SQL_NULL_HENV;
  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env) != SQL_SUCCESS)
    return sources;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLCHAR name[256], driver[256];
  SQLSMALLINT nameLength = 0, driverLength = 0;
  // Starting with the system sources keeps the following SQL_FETCH_NEXT calls to system sources
  // too, so the user odbc.ini adds nothing.
  SQLUSMALLINT direction = SQL_FETCH_FIRST_SYSTEM;
  while (SQL_SUCCEEDED(SQLDataSources(env, direction, name, sizeof name, &nameLength, driver, sizeof driver,
                                      &driverLength))) {
    direction = SQL_FETCH_NEXT;
    sources[reinterpret_cast<char *>(name)] = reinterpret_cast<char *>(driver);
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return sources;
}

} // namespace sandbox
