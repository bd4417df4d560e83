/*
 * Fills two tables with the same three steps, so that a caller can run accepts, remove and add
 * without knowing which way is in use. The setup library set passes the request on in a single
 * SQLConfigDataSource call. The ini set checks the values itself, switches the installer to the
 * system odbc.ini and writes the section key by key.
 */
#include "dsninstall/dsn_writers.h"

#include "dsninstall/odbc_installer.h"

namespace {

// --- through the driver's setup library ---------------------------------------

bool acceptsAnything(const AttributeList &) { return true; }

bool removeWithSetupLibrary(const OdbcInstaller &installer, const std::string &driver, const std::string &dsn) {
  // One entry and the empty one ending the list (c_str adds the second NUL).
  std::string list = "DSN=" + dsn + '\0';
  return installer.configDataSource(ODBC_REMOVE_SYS_DSN, driver.c_str(), list.c_str());
}

bool addWithSetupLibrary(const OdbcInstaller &installer, const std::string &driver, const AttributeList &list) {
  return installer.configDataSource(ODBC_ADD_SYS_DSN, driver.c_str(), list.list());
}

// --- straight into the system odbc.ini ------------------------------------------

constexpr AttributeKey kStoredKeys[] = {AttributeKey::dbq, AttributeKey::uid, AttributeKey::pwd};

// An entry of 999 characters passes, one of 1000 does not. A line break inside a value would end
// its line early and let the rest be read as an entry of its own.
bool fitsIniLine(std::string_view entry) {
  return entry.size() <= kLongestIniLine && entry.find_first_of("\r\n") == std::string_view::npos;
}

bool acceptsIniLines(const AttributeList &list) {
  // The name is checked along with the stored keys because it becomes the section name.
  for (AttributeKey key : {AttributeKey::dsn, AttributeKey::dbq, AttributeKey::uid, AttributeKey::pwd})
    if (!fitsIniLine(list.entry(key)))
      return false;
  return true;
}

bool removeFromIni(const OdbcInstaller &installer, const std::string &, const std::string &dsn) {
  // The destructor puts the old mode back on every way out of the function.
  SystemDsnMode mode(installer);
  return mode && installer.removeDsnFromIni(dsn.c_str());
}

std::string keyName(AttributeKey key) {
  // The enumerator's value is the index, so kAttributeKeys must keep the order of AttributeKey.
  std::string_view text = kAttributeKeys[static_cast<size_t>(key)];
  return std::string(text.substr(0, text.size() - 1)); // without the "="
}

bool addToIni(const OdbcInstaller &installer, const std::string &driver, const AttributeList &list) {
  SystemDsnMode mode(installer);
  std::string dsn(list.value(AttributeKey::dsn));
  // The section with its driver has to exist before the keys are written into it.
  if (!mode || !installer.writeDsnToIni(dsn.c_str(), driver.c_str()))
    return false;
  for (AttributeKey key : kStoredKeys) {
    std::string value(list.value(key));
    if (!installer.writePrivateProfileString(dsn.c_str(), keyName(key).c_str(), value.c_str(), "odbc.ini")) {
      // Leave no data source behind that lacks part of what was asked for.
      installer.removeDsnFromIni(dsn.c_str());
      return false;
    }
  }
  return true;
}

} // namespace

const DataSourceWriter kSetupLibraryWriter = {acceptsAnything, removeWithSetupLibrary, addWithSetupLibrary};
const DataSourceWriter kIniFileWriter = {acceptsIniLines, removeFromIni, addToIni};
