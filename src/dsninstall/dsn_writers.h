// The two ways to add and remove a system data source: through the driver's
// setup library (SQLConfigDataSource), or, for a driver without one, by
// writing the system odbc.ini through odbcinst directly.
#pragma once

#include <string>

#include "dsninstall/attribute_list.h"

class OdbcInstaller;

struct DataSourceWriter {
  // Checked before anything is removed: whether `add` can store these values.
  bool (*accepts)(const AttributeList &list);
  bool (*remove)(const OdbcInstaller &installer, const std::string &driver, const std::string &dsn);
  bool (*add)(const OdbcInstaller &installer, const std::string &driver, const AttributeList &list);
};

extern const DataSourceWriter kSetupLibraryWriter;
extern const DataSourceWriter kIniFileWriter;

// odbcinst reads odbc.ini in lines of at most this many characters; a longer
// "KEY=value" line would be cut and its tail read as another entry.
constexpr size_t kLongestIniLine = 999;
