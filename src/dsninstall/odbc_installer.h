// unixODBC's installer library (odbcinst), bound with dlopen at first use.
// A library that does not load, or lacks a function, makes every call of the
// missing function fail instead of stopping the program.
#pragma once

#include <odbcinst.h>

class OdbcInstaller {
public:
  OdbcInstaller() = default;
  explicit OdbcInstaller(const char *libraryName);
  ~OdbcInstaller();
  OdbcInstaller(const OdbcInstaller &) = delete;
  OdbcInstaller &operator=(const OdbcInstaller &) = delete;

  bool configDataSource(WORD request, const char *driver, const char *attributeList) const;
  bool writeDsnToIni(const char *dsn, const char *driver) const;
  bool writePrivateProfileString(const char *section, const char *entry, const char *value,
                                 const char *fileName) const;
  bool removeDsnFromIni(const char *dsn) const;
  // The config mode says which odbc.ini the three ini calls above work on.
  bool setConfigMode(UWORD mode) const;
  bool getConfigMode(UWORD &mode) const;

private:
  void *library_ = nullptr;
  decltype(&::SQLConfigDataSource) configDataSource_ = nullptr;
  decltype(&::SQLWriteDSNToIni) writeDsnToIni_ = nullptr;
  decltype(&::SQLWritePrivateProfileString) writePrivateProfileString_ = nullptr;
  decltype(&::SQLRemoveDSNFromIni) removeDsnFromIni_ = nullptr;
  decltype(&::SQLSetConfigMode) setConfigMode_ = nullptr;
  decltype(&::SQLGetConfigMode) getConfigMode_ = nullptr;
};

constexpr char kOdbcInstallerLibrary[] = "libodbcinst.so.2";

// The process's installer, loaded from kOdbcInstallerLibrary on the first call.
const OdbcInstaller &odbcInstaller();

// Switches the installer to the system odbc.ini for its lifetime and restores
// the previous mode afterwards. Unusable (false) when the mode cannot be set.
class SystemDsnMode {
public:
  explicit SystemDsnMode(const OdbcInstaller &installer);
  ~SystemDsnMode();
  SystemDsnMode(const SystemDsnMode &) = delete;
  SystemDsnMode &operator=(const SystemDsnMode &) = delete;
  explicit operator bool() const { return active_; }

private:
  const OdbcInstaller &installer_;
  UWORD previous_ = ODBC_BOTH_DSN;
  bool active_ = false;
};
