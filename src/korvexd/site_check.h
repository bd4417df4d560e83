// What keeps a site from starting as configured: its korvex.ini files and
// the data sources they name (datasource, and sessiondsn where sessions are
// stored through ODBC), each checked as a worker would find it. Run at the
// start, on each reload, and by --check.
#pragma once

#include <string>
#include <vector>

#include "korvexd/settings.h"

// Sets ODBCINI to HOME/odbc.ini unless the environment names one, whether
// or not the file exists yet: a worker started after it appears reads it.
void useHomeOdbcIni(const Options &o);

// One line per fault; empty when the site is fine.
std::vector<std::string> siteProblems(const Options &o);
