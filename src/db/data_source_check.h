// Whether a data source's settings reach the driver as written. The driver
// manager finds a data source in the user's odbc.ini (ODBCINI, else
// ~/.odbc.ini), then in the system's ($ODBCSYSINI/odbc.ini, /etc by
// default), and quietly skips a file it cannot read; the installer library
// the drivers read their settings through skips a user's file it cannot
// write, also where the driver manager found the driver in it; a driver given no
// settings then opens whatever its defaults name (SQLite an empty
// database, PostgreSQL the local socket). These files are read here as the
// driver manager reads them, without its cache, so a check sees what a
// process started now would see.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class DataSourceFinding {
  Resolves,
  Unlisted, // in no odbc.ini: the driver manager itself refuses it (IM002)
  Wrong,    // its settings would not reach the driver, or lead elsewhere
};
struct DataSourceCheck {
  DataSourceFinding finding = DataSourceFinding::Resolves;
  std::string text; // what is wrong, naming the file and the user who reads it
};

// Whether `name` resolves to its database. Checked: every odbc.ini that
// exists is readable, the user's writable, the data source is in one, it names a Driver that is
// a library or a section of odbcinst.ini, and a SQLite driver's Database is
// a file or may be created in its directory.
DataSourceCheck checkDataSource(std::string_view name);

// The name of the user the process runs as ("uid 65534" without a name).
std::string processUserName();
