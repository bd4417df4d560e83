/*
 * Picks the driver first, because the driver decides which writer does the work, then runs that
 * writer's steps. A missing driver is therefore reported even when the attributes are bad too.
 */
#include "dsninstall/install_dsn.h"

#include <string>

#include "dsninstall/attribute_list.h"
#include "dsninstall/driver_catalog.h"
#include "dsninstall/driver_setup.h"
#include "dsninstall/dsn_writers.h"

InstallResult installDataSource(const char *attributes, const OdbcInstaller &installer) {
  std::optional<MdbDriver> driver = findMdbDriver();
  if (!driver)
    return InstallResult::noMdbDriver;
  AttributeList list;
  if (!splitAttributes(attributes, list))
    return InstallResult::badAttributes;

  const DataSourceWriter &writer = hasConfigDsn(driver->setupLibrary) ? kSetupLibraryWriter : kIniFileWriter;
  if (!writer.accepts(list))
    return InstallResult::addFailed;
  bool removed = false;
  // The name as found is passed on, since its letter case may differ from the requested one. A
  // failed removal does not stop the add; the result is then `added`, not `replaced`.
  if (std::optional<std::string> existing = findSystemDataSource(list.value(AttributeKey::dsn)))
    removed = writer.remove(installer, driver->name, *existing);
  if (!writer.add(installer, driver->name, list))
    return InstallResult::addFailed;
  return removed ? InstallResult::replaced : InstallResult::added;
}
