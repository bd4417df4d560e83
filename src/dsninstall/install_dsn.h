// Registering a system data source for an .mdb file: the work behind
// InstallKorvexDSN.
#pragma once

#include "korvex/kvxodbc_api.h"

class OdbcInstaller;

enum class InstallResult {
  added = KVXODBC_ADDED,
  addFailed = KVXODBC_ADD_FAILED,
  noMdbDriver = KVXODBC_NO_MDB_DRIVER,
  replaced = KVXODBC_REPLACED,
  badAttributes = KVXODBC_BAD_ATTRIBUTES,
};

// Finds the first driver for .mdb files, splits `attributes`, removes a system
// data source of the same name (letter case aside) and adds the new one for
// that driver.
InstallResult installDataSource(const char *attributes, const OdbcInstaller &installer);
