// What the ODBC driver manager knows: the installed drivers and the system
// data sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct MdbDriver {
  std::string name;         // the driver's description, which names it to the installer
  std::string setupLibrary; // its Setup64= or Setup= attribute, empty without one
};

// `attributes` is the driver's attribute list as SQLDrivers gives it:
// "key=value" entries, each ending in a NUL.
bool opensMdbFiles(std::string_view description, std::string_view attributes);
std::string setupLibraryOf(std::string_view attributes);

// Whether a driver's name says it is one for .mdb files ("MDBTools"), for
// the drivers registered without file extensions.
bool namedForMdbFiles(std::string_view name);

// The first installed driver for .mdb files: by its description or file
// extensions; when no driver names extensions (Debian registers MDBTools
// without FileExtns), the first whose name says so.
std::optional<MdbDriver> findMdbDriver();

// The name, as registered, of the system data source called `name` when
// letters are compared without regard to case.
std::optional<std::string> findSystemDataSource(std::string_view name);
