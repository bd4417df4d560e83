// Finding the driver for .mdb files among the installed drivers.
#include <gtest/gtest.h>

#include <string>

#include "dsninstall/driver_catalog.h"
#include "dsninstall/driver_setup.h"
#include "dsninstall/odbc_sandbox.h"

namespace {

using namespace std::string_literals;

TEST(DriverCatalog, MdbDriverIsKnownByDescriptionOrFileExtensions) {
  struct Case {
    std::string description, attributes;
    bool opensMdb;
  } cases[] = {
      {"Access Driver (*.mdb)", "Driver=a.so\0"s, true},
      {"ACCESS (*.MDB, *.ACCDB)", ""s, true},
      // The description is searched as written, in either spelling only.
      {"Access (*.Mdb)", ""s, false},
      {"MDBTools", "Description=x\0FileExtns=*.mdb,*.accdb\0FileUsage=1\0"s, true},
      {"MDBTools", "fileextns=*.Mdb\0"s, true},
      {"MDBTools", "FileExtns=*.accdb\0Comment=*.mdb\0"s, false},
      {"SQLite3", "Description=SQLite3\0Driver=libsqlite3odbc.so\0"s, false},
      // The extension must stand in the same attribute as FILEEXTNS.
      {"x", "FileExtns=*.dbf\0Other=*.mdb\0"s, false},
      {"x", "FileExtns=*.dbf\0\0FileExtns=*.mdb\0"s, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(opensMdbFiles(c.description, c.attributes), c.opensMdb) << c.description << " / " << c.attributes;
}

TEST(DriverCatalog, MdbDriverIsKnownByNameWhenNoneNamesTheExtension) {
  for (const char *name : {"MDBTools", "mdbtools", "MDB Tools Driver"}) EXPECT_TRUE(namedForMdbFiles(name)) << name;
  for (const char *name : {"SQLite3", "PostgreSQL ANSI", "Access"}) EXPECT_FALSE(namedForMdbFiles(name)) << name;
}

TEST(DriverCatalog, SetupLibraryPrefersSetup64) {
  EXPECT_EQ(setupLibraryOf("Driver=d.so\0Setup=s.so\0"s), "s.so");
  EXPECT_EQ(setupLibraryOf("setup=s.so\0Setup64=s64.so\0"s), "s64.so");
  EXPECT_EQ(setupLibraryOf("Setup64=\0Setup=s.so\0"s), "s.so");
  EXPECT_EQ(setupLibraryOf("Driver=d.so\0"s), "");
}

// Through the real driver manager, from the sandbox's odbcinst.ini.
TEST(DriverCatalog, FirstRegisteredMdbDriverIsTaken) {
  struct Case {
    std::string odbcinstIni;
    std::string driver; // empty: none found
    std::string setupLibrary;
  } cases[] = {
      {sandbox::kMdbToolsDriver, "MDBTools", "libmdbodbc.so"},
      {std::string(sandbox::kSqliteDriver) + sandbox::kMdbToolsDriver, "MDBTools", "libmdbodbc.so"},
      {"[Access Driver (*.mdb)]\nDriver=libmdbodbc.so\n", "Access Driver (*.mdb)", ""},
      {"[First]\nDriver=a.so\nFileExtns=*.MDB\n[Second]\nDriver=b.so\nFileExtns=*.mdb\n", "First", ""},
      // A driver that names the extension wins over one that only has the name.
      {std::string(sandbox::kMdbToolsDriver) + "[Access]\nDriver=a.so\nFileExtns=*.mdb\n", "Access", ""},
      {"[MDB Old]\nDriver=a.so\n[MDB New]\nDriver=b.so\n", "MDB Old", ""},
      {sandbox::kSqliteDriver, "", ""},
      {"", "", ""},
  };
  for (const Case &c : cases) {
    sandbox::reset(c.odbcinstIni);
    std::optional<MdbDriver> driver = findMdbDriver();
    ASSERT_EQ(driver.has_value(), !c.driver.empty()) << c.odbcinstIni;
    if (driver) {
      EXPECT_EQ(driver->name, c.driver);
      EXPECT_EQ(driver->setupLibrary, c.setupLibrary);
    }
  }
}

TEST(DriverCatalog, SystemDataSourceIsFoundIgnoringCase) {
  sandbox::reset(sandbox::kMdbToolsDriver);
  sandbox::writeFile("odbc.ini", "[Other]\nDriver=MDBTools\n[KorvexData]\nDriver=MDBTools\n");
  sandbox::writeFile("user-odbc.ini", "[UserOnly]\nDriver=MDBTools\n");
  EXPECT_EQ(findSystemDataSource("korvexdata"), "KorvexData");
  EXPECT_EQ(findSystemDataSource("KorvexData"), "KorvexData");
  EXPECT_EQ(findSystemDataSource("Korvex"), std::nullopt);
  // The installer manages system data sources; a user's own is not its business.
  EXPECT_EQ(findSystemDataSource("UserOnly"), std::nullopt);
}

} // namespace

namespace {

// Debian registers mdbtools with Setup=libmdbodbc.so, the driver itself, which
// has no ConfigDSN: such a driver gets its data sources written to odbc.ini.
TEST(DriverSetup, OnlyALibraryExportingConfigDsnCounts) {
  EXPECT_TRUE(hasConfigDsn(KVX_TEST_SETUP_LIBRARY));
  EXPECT_FALSE(hasConfigDsn("libmdbodbc.so"));
  EXPECT_FALSE(hasConfigDsn("libkvx-no-such-setup.so"));
  EXPECT_FALSE(hasConfigDsn(""));
}

} // namespace
