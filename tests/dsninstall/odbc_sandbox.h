// Every dsninstall test process works on ODBC configuration files of its own:
// ODBCSYSINI names a fresh temporary directory (odbcinst.ini and the system
// odbc.ini), ODBCINI a user odbc.ini inside it. unixODBC reads these variables
// once per process, so they are set before the first test runs and each test
// rewrites the files instead of moving them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sandbox {

// Debian's mdbtools driver, registered as its package does: without the file
// extensions that would mark it as a driver for .mdb files.
constexpr char kMdbToolsDriver[] =
    "[MDBTools]\nDescription=MDBTools Driver\nDriver=libmdbodbc.so\nSetup=libmdbodbc.so\nFileUsage=1\n"
    "UsageCount=1\n";
constexpr char kSqliteDriver[] = "[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=libsqlite3odbc.so\n";

std::string directory();
std::string path(const std::string &name);
void writeFile(const std::string &name, const std::string &text);
std::string readFile(const std::string &name);

// Sets up odbcinst.ini and an empty system and user odbc.ini.
void reset(const std::string &odbcinstIni);

struct IniSection {
  std::string name;
  std::map<std::string, std::string> entries;
};
// The sections of an ini file of the sandbox, in file order.
std::vector<IniSection> readIni(const std::string &name);

// The system data sources as the driver manager lists them: name -> driver.
std::map<std::string, std::string> systemDataSources();

} // namespace sandbox
