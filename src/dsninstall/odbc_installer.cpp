/*
 * Loads the installer library, looks up its functions by name and wraps each pointer in a method
 * that returns false when the pointer is null. SystemDsnMode builds on the two mode methods to
 * change the mode for the length of a scope. That mode is held by the library, not by the
 * OdbcInstaller object, so it has to be put back after use.
 */
#include "dsninstall/odbc_installer.h"

#include <dlfcn.h>

namespace {

// The cast takes its type from the member passed in, so each pointer gets the signature declared
// in odbcinst.h. A name that dlsym does not find leaves null.
template <typename Function> void bind(void *library, const char *name, Function &function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
}

} // namespace

// RTLD_NOW makes unresolved functions fail the load here instead of at a later call; RTLD_LOCAL
// keeps the library's symbols out of the lookup for libraries loaded afterwards.
OdbcInstaller::OdbcInstaller(const char *libraryName) : library_(dlopen(libraryName, RTLD_NOW | RTLD_LOCAL)) {
  if (library_ == nullptr)
    return;
  bind(library_, "SQLConfigDataSource", configDataSource_);
  bind(library_, "SQLWriteDSNToIni", writeDsnToIni_);
  bind(library_, "SQLWritePrivateProfileString", writePrivateProfileString_);
  bind(library_, "SQLRemoveDSNFromIni", removeDsnFromIni_);
  bind(library_, "SQLSetConfigMode", setConfigMode_);
  bind(library_, "SQLGetConfigMode", getConfigMode_);
}

OdbcInstaller::~OdbcInstaller() {
  if (library_ != nullptr)
    dlclose(library_);
}

bool OdbcInstaller::configDataSource(WORD request, const char *driver, const char *attributeList) const {
  // The null window handle means that no dialog is to be shown.
  return configDataSource_ != nullptr && configDataSource_(nullptr, request, driver, attributeList);
}

bool OdbcInstaller::writeDsnToIni(const char *dsn, const char *driver) const {
  return writeDsnToIni_ != nullptr && writeDsnToIni_(dsn, driver);
}

bool OdbcInstaller::writePrivateProfileString(const char *section, const char *entry, const char *value,
                                              const char *fileName) const {
  return writePrivateProfileString_ != nullptr && writePrivateProfileString_(section, entry, value, fileName);
}

bool OdbcInstaller::removeDsnFromIni(const char *dsn) const {
  return removeDsnFromIni_ != nullptr && removeDsnFromIni_(dsn);
}

bool OdbcInstaller::setConfigMode(UWORD mode) const { return setConfigMode_ != nullptr && setConfigMode_(mode); }

bool OdbcInstaller::getConfigMode(UWORD &mode) const {
  return getConfigMode_ != nullptr && getConfigMode_(&mode);
}

const OdbcInstaller &odbcInstaller() {
  // Never unloaded: odbcinst keeps its last error messages until the next
  // call, and they must stay reachable until the process ends.
  static const OdbcInstaller *installer = new OdbcInstaller(kOdbcInstallerLibrary);
  return *installer;
}

SystemDsnMode::SystemDsnMode(const OdbcInstaller &installer) : installer_(installer) {
  // The old mode is read first: if that fails, the mode is not changed, as there would be nothing
  // to restore.
  active_ = installer_.getConfigMode(previous_) && installer_.setConfigMode(ODBC_SYSTEM_DSN);
}

SystemDsnMode::~SystemDsnMode() {
  if (active_)
    installer_.setConfigMode(previous_);
}
