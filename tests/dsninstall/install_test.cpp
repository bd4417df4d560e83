// Installing data sources end to end: the real driver manager and odbcinst on
// the sandbox's configuration files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dsninstall/install_dsn.h"
#include "dsninstall/odbc_installer.h"
#include "dsninstall/odbc_sandbox.h"

namespace {

// Runs installDataSource on attribute texts and reads the resulting configuration files back from
// the sandbox. Each test starts from a fresh sandbox with one driver registered, puts existing
// data sources into odbc.ini where it needs them, installs, and compares both the returned result
// and the files. A second fixture registers a driver with a setup library instead, so that the
// same call goes through ConfigDSN and leaves a log to compare.
InstallResult install(const std::string &attributes) { return installDataSource(attributes.c_str(), odbcInstaller()); }

class Install : public ::testing::Test {
protected:
  void SetUp() override { sandbox::reset(sandbox::kMdbToolsDriver); }

  // The entries of the system odbc.ini section `name`; fails when it is missing.
  std::map<std::string, std::string> systemEntry(const std::string &name) {
    for (const sandbox::IniSection &section : sandbox::readIni("odbc.ini"))
      if (section.name == name)
        return section.entries;
    // ADD_FAILURE records the failure without ending the test, so the caller goes on with an empty
    // map; calling at() on that throws std::out_of_range.
    ADD_FAILURE() << "no section [" << name << "] in\n" << sandbox::readFile("odbc.ini");
    return {};
  }
  // Keeps the order of the file, which the tests compare as well.
  std::vector<std::string> systemSectionNames() {
    std::vector<std::string> names;
    for (const sandbox::IniSection &section : sandbox::readIni("odbc.ini"))
      names.push_back(section.name);
    return names;
  }
};

using Entries = std::map<std::string, std::string>;

TEST_F(Install, AddsThenReplacesTheSameName) {
  // A neighbouring section shows that replacing one data source leaves the others as they were.
  sandbox::writeFile("odbc.ini", "[Other]\nDriver=MDBTools\nDBQ=/srv/other.mdb\n");
  EXPECT_EQ(install("DSN=KorvexData DBQ=/srv/data/korvex.mdb UID=admin PWD=secret"), InstallResult::added);
  EXPECT_EQ(systemEntry("KorvexData"),
            (Entries{{"Driver", "MDBTools"}, {"DBQ", "/srv/data/korvex.mdb"}, {"UID", "admin"}, {"PWD", "secret"}}));
  EXPECT_EQ(sandbox::systemDataSources().at("KorvexData"), "MDBTools");

  // Semicolons separate as well as blanks do, and the empty UID and PWD must arrive as entries
  // with empty values, not be left out.
  EXPECT_EQ(install("DSN=KorvexData;DBQ=/srv/new.mdb;UID=;PWD="), InstallResult::replaced);
  EXPECT_EQ(systemEntry("KorvexData"), (Entries{{"Driver", "MDBTools"}, {"DBQ", "/srv/new.mdb"}, {"UID", ""}, {"PWD", ""}}));
  EXPECT_EQ(systemSectionNames(), (std::vector<std::string>{"Other", "KorvexData"}));
  EXPECT_EQ(systemEntry("Other").at("DBQ"), "/srv/other.mdb");
  EXPECT_EQ(sandbox::readFile("user-odbc.ini"), "");
}

TEST_F(Install, ExistingNameIsMatchedIgnoringCase) {
  sandbox::writeFile("odbc.ini", "[korvexdata]\nDriver=Old Driver\nDBQ=/old.mdb\nReadOnly=1\n");
  // The old section is not merged into the new one: its spelling, its driver and its ReadOnly
  // entry must all be gone afterwards.
  EXPECT_EQ(install("DSN=KorvexData DBQ=/new.mdb UID=u PWD=p"), InstallResult::replaced);
  EXPECT_EQ(systemSectionNames(), std::vector<std::string>{"KorvexData"});
  EXPECT_EQ(systemEntry("KorvexData"), (Entries{{"Driver", "MDBTools"}, {"DBQ", "/new.mdb"}, {"UID", "u"}, {"PWD", "p"}}));
}

TEST_F(Install, UserDataSourceOfTheSameNameIsLeftAlone) {
  sandbox::writeFile("user-odbc.ini", "[KorvexData]\nDriver=MDBTools\nDBQ=/home/mine.mdb\n");
  // Counts as added, not replaced, because only system data sources are looked at for an existing
  // name.
  EXPECT_EQ(install("DSN=KorvexData DBQ=/srv/k.mdb UID=u PWD=p"), InstallResult::added);
  EXPECT_EQ(sandbox::readFile("user-odbc.ini"), "[KorvexData]\nDriver=MDBTools\nDBQ=/home/mine.mdb\n");
}

TEST_F(Install, BadAttributeTextChangesNothing) {
  sandbox::writeFile("odbc.ini", "[KorvexData]\nDriver=MDBTools\nDBQ=/old.mdb\n");
  // In turn: DBQ in front of DSN, PWD missing, a text longer than the working area, and no text at
  // all.
  const std::string texts[] = {
      "DBQ=/k.mdb DSN=KorvexData UID=u PWD=p",
      "DSN=KorvexData DBQ=/k.mdb UID=u",
      "DSN=KorvexData DBQ=/k.mdb UID=u PWD=" + std::string(2000, 'p'),
      "",
  };
  for (const std::string &text : texts)
    EXPECT_EQ(install(text), InstallResult::badAttributes) << text.substr(0, 60);
  EXPECT_EQ(sandbox::readFile("odbc.ini"), "[KorvexData]\nDriver=MDBTools\nDBQ=/old.mdb\n");
}

TEST_F(Install, NoDriverForMdbFiles) {
  for (const char *odbcinstIni : {sandbox::kSqliteDriver, ""}) {
    // Replaces the driver that SetUp registered, first by one that does not open .mdb files and
    // then by none.
    sandbox::reset(odbcinstIni);
    EXPECT_EQ(install("DSN=KorvexData DBQ=/k.mdb UID=u PWD=p"), InstallResult::noMdbDriver);
    EXPECT_EQ(sandbox::readFile("odbc.ini"), "");
  }
}

// A system odbc.ini that is a directory cannot be written, by root either.
TEST_F(Install, FailsWhenTheSystemOdbcIniCannotBeWritten) {
  // The file has to go first, as a directory cannot be created where a file stands.
  std::filesystem::remove(sandbox::path("odbc.ini"));
  std::filesystem::create_directory(sandbox::path("odbc.ini"));
  EXPECT_EQ(install("DSN=KorvexData DBQ=/k.mdb UID=u PWD=p"), InstallResult::addFailed);
  EXPECT_TRUE(std::filesystem::is_empty(sandbox::path("odbc.ini")));
}

// Values odbc.ini cannot hold would be cut or turned into entries of their own:
// they are refused before the old data source is touched.
TEST_F(Install, FailsForValuesTheIniFileCannotHold) {
  const std::string old = "[KorvexData]\nDriver=MDBTools\nDBQ=/old.mdb\n";
  // These texts split correctly, so the result is addFailed and not badAttributes. The line break
  // would start a Driver entry of its own, the second text ends in a carriage return, and the
  // fourth has a semicolon inside the name. In the third, "DBQ=", the slash and 995 letters make
  // 1000 characters, one more than the longest line that is kept.
  const std::string texts[] = {
      "DSN=KorvexData DBQ=/k.mdb\nDriver=/tmp/other.so UID=u PWD=p",
      "DSN=KorvexData DBQ=/k.mdb UID=u PWD=p\r",
      "DSN=KorvexData DBQ=/" + std::string(995, 'd') + " UID=u PWD=p",
      "DSN=Korvex;Data DBQ=/k.mdb UID=u PWD=p",
  };
  for (const std::string &text : texts) {
    // Written anew for each text, so that damage done by one cannot hide or cause a failure in the
    // next.
    sandbox::writeFile("odbc.ini", old);
    EXPECT_EQ(install(text), InstallResult::addFailed) << text.substr(0, 60);
    EXPECT_EQ(sandbox::readFile("odbc.ini"), old) << text.substr(0, 60);
  }
}

TEST_F(Install, LongestValueOfAnIniLineIsKept) {
  std::string path = "/" + std::string(994, 'd'); // "DBQ=" and the path fill 999 characters
  EXPECT_EQ(install("DSN=KorvexData DBQ=" + path + " UID=u PWD=p"), InstallResult::added);
  // Reading the value back shows that it was not cut, which the result alone would not tell.
  EXPECT_EQ(systemEntry("KorvexData").at("DBQ"), path);
}

TEST_F(Install, MissingInstallerLibraryOrFunctionFailsTheAdd) {
  sandbox::writeFile("odbc.ini", "[KorvexData]\nDriver=MDBTools\n");
  const OdbcInstaller missingLibrary("libkvx-no-such-installer.so");
  // This library can be loaded but has none of the installer functions, so it reaches the failure
  // after loading that the first one never gets to.
  const OdbcInstaller withoutInstallerFunctions("libc.so.6");
  for (const OdbcInstaller *installer : {&missingLibrary, &withoutInstallerFunctions}) {
    // The name already exists here and is new in the next call; neither the replacing nor the
    // adding may touch the file.
    EXPECT_EQ(installDataSource("DSN=KorvexData DBQ=/k.mdb UID=u PWD=p", *installer), InstallResult::addFailed);
    EXPECT_EQ(installDataSource("DSN=New DBQ=/k.mdb UID=u PWD=p", *installer), InstallResult::addFailed);
  }
  EXPECT_EQ(sandbox::readFile("odbc.ini"), "[KorvexData]\nDriver=MDBTools\n");
}

// A driver whose setup library exports ConfigDSN gets the work through
// SQLConfigDataSource; the test library logs each request it receives.
class InstallWithSetupLibrary : public Install {
protected:
  void SetUp() override {
    // The driver's name says nothing about .mdb files, so it is found by its FileExtns entry.
    sandbox::reset(std::string("[Korvex Test Driver]\nDriver=libmdbodbc.so\nSetup=") + KVX_TEST_SETUP_LIBRARY +
                   "\nFileExtns=*.mdb\n");
    // Must be set before install is called, since the setup library runs in this process and reads
    // the variable on each request.
    setenv("KVX_SETUP_LOG", sandbox::path("setup.log").c_str(), 1);
    sandbox::writeFile("setup.log", "");
  }
  // Keeps later tests in the same process from logging to this path.
  void TearDown() override { unsetenv("KVX_SETUP_LOG"); }
};

TEST_F(InstallWithSetupLibrary, ReceivesTheAttributeList) {
  EXPECT_EQ(install("DSN=KorvexData DBQ=/srv/k.mdb UID=admin PWD=secret"), InstallResult::added);
  // Replacing takes two requests: a remove with only the name, in the spelling found in odbc.ini,
  // and then an add with the full list in the new spelling.
  EXPECT_EQ(install("DSN=KORVEXDATA;DBQ=/srv/n.mdb;UID=u;PWD=p"), InstallResult::replaced);
  // ConfigDSN gets the plain request; odbcinst turns the system ones into the
  // system config mode, shown after the request.
  EXPECT_EQ(sandbox::readFile("setup.log"),
            "add system Korvex Test Driver [DSN=KorvexData][DBQ=/srv/k.mdb][UID=admin][PWD=secret]\n"
            "remove system Korvex Test Driver [DSN=KorvexData]\n"
            "add system Korvex Test Driver [DSN=KORVEXDATA][DBQ=/srv/n.mdb][UID=u][PWD=p]\n");
  EXPECT_EQ(systemSectionNames(), std::vector<std::string>{"KORVEXDATA"});
  // Driver was not part of the attribute text; the setup library's SQLWriteDSNToIni call wrote it
  // along with the section.
  EXPECT_EQ(systemEntry("KORVEXDATA"),
            (Entries{{"Driver", "Korvex Test Driver"}, {"DBQ", "/srv/n.mdb"}, {"UID", "u"}, {"PWD", "p"}}));
}

} // namespace
