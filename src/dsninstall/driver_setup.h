// Whether a driver's setup library can add data sources: only one that
// exports ConfigDSN can serve SQLConfigDataSource.
#pragma once

#include <string>

// `setupLibrary` is the driver's Setup= value: a path, or a bare file name
// that the driver manager looks for in its module directory first.
bool hasConfigDsn(const std::string &setupLibrary);
