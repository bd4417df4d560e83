#include "dsninstall/driver_catalog.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

// Owns an ODBC environment handle; `handle` stays null when none could be made.
struct OdbcEnvironment {
  SQLHENV handle = SQL_NULL_HENV;
  OdbcEnvironment() {
    if (SQLAllocEnv(&handle) != SQL_SUCCESS)
      handle = SQL_NULL_HENV;
  }
  ~OdbcEnvironment() {
    if (handle != SQL_NULL_HENV)
      SQLFreeEnv(handle);
  }
  // A copy would free the same handle a second time.
  OdbcEnvironment(const OdbcEnvironment &) = delete;
  OdbcEnvironment &operator=(const OdbcEnvironment &) = delete;
};

// Changes ASCII letters alone, whatever the locale; bytes of other characters must match exactly.
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperCase(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), upperAscii);
  return upper;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upperAscii(x) == upperAscii(y); });
}

// An empty entry ends the list, as does the end of the text when the last NUL is absent. The views
// returned point into `attributes`, which must outlive them.
std::vector<std::string_view> attributeEntries(std::string_view attributes) {
  std::vector<std::string_view> entries;
  while (!attributes.empty()) {
    size_t end = attributes.find('\0');
    std::string_view entry = attributes.substr(0, end);
    if (entry.empty())
      break;
    entries.push_back(entry);
    if (end == std::string_view::npos)
      break;
    attributes.remove_prefix(end + 1);
  }
  return entries;
}

// The value of `key` in the attribute list, keys compared without regard to case.
std::optional<std::string_view> attributeValue(std::string_view attributes, std::string_view key) {
  for (std::string_view entry : attributeEntries(attributes)) {
    size_t equals = entry.find('=');
    // Entries without "=" are passed over, and the first matching key wins.
    if (equals != std::string_view::npos && equalIgnoringCase(entry.substr(0, equals), key))
      return entry.substr(equals + 1);
  }
  return std::nullopt;
}

// Room for what a driver's section in odbcinst.ini can hold; a longer
// description is cut by the driver manager and cannot name the driver.
constexpr SQLSMALLINT kDescriptionSize = 1024;
constexpr SQLSMALLINT kAttributesSize = 8192;

} // namespace

bool opensMdbFiles(std::string_view description, std::string_view attributes) {
  if (description.find("*.mdb") != std::string_view::npos || description.find("*.MDB") != std::string_view::npos)
    return true;
  // Key and pattern must stand in the same entry, in any letter case: "FileExtns=*.mdb,*.accdb"
  // fits.
  for (std::string_view entry : attributeEntries(attributes)) {
    std::string upper = upperCase(entry);
    if (upper.find("FILEEXTNS") != std::string::npos && upper.find("*.MDB") != std::string::npos)
      return true;
  }
  return false;
}

std::string setupLibraryOf(std::string_view attributes) {
  // A 64-bit driver manager prefers Setup64 to Setup.
  for (std::string_view key : {"Setup64", "Setup"}) {
    // An empty Setup64 counts as absent, so Setup still gets its turn.
    if (auto value = attributeValue(attributes, key); value && !value->empty())
      return std::string(*value);
  }
  return {};
}

bool namedForMdbFiles(std::string_view name) { return upperCase(name).find("MDB") != std::string::npos; }

std::optional<MdbDriver> findMdbDriver() {
  OdbcEnvironment env;
  if (env.handle == SQL_NULL_HENV)
    return std::nullopt;
  std::array<SQLCHAR, kDescriptionSize> description{};
  std::vector<SQLCHAR> attributes(kAttributesSize);
  SQLSMALLINT descriptionLength = 0, attributesLength = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  std::optional<MdbDriver> byName;
  while (SQL_SUCCEEDED(SQLDrivers(env.handle, direction, description.data(), kDescriptionSize, &descriptionLength,
                                  attributes.data(), kAttributesSize, &attributesLength))) {
    direction = SQL_FETCH_NEXT;
    if (descriptionLength >= kDescriptionSize)
      continue;
    std::string_view name(reinterpret_cast<const char *>(description.data()), descriptionLength);
    std::string_view list(reinterpret_cast<const char *>(attributes.data()),
                          std::min<size_t>(std::max<SQLSMALLINT>(attributesLength, 0), kAttributesSize - 1));
    if (opensMdbFiles(name, list))
      return MdbDriver{std::string(name), setupLibraryOf(list)};
    if (!byName && namedForMdbFiles(name))
      byName = MdbDriver{std::string(name), setupLibraryOf(list)};
  }
  return byName;
}

std::optional<std::string> findSystemDataSource(std::string_view name) {
  OdbcEnvironment env;
  if (env.handle == SQL_NULL_HENV)
    return std::nullopt;
  std::array<SQLCHAR, kDescriptionSize> dsn{}, description{};
  SQLSMALLINT dsnLength = 0, descriptionLength = 0;
  // Starting this way keeps the following SQL_FETCH_NEXT calls to system data sources; user ones
  // are left out.
  SQLUSMALLINT direction = SQL_FETCH_FIRST_SYSTEM;
  while (SQL_SUCCEEDED(SQLDataSources(env.handle, direction, dsn.data(), kDescriptionSize, &dsnLength,
                                      description.data(), kDescriptionSize, &descriptionLength))) {
    direction = SQL_FETCH_NEXT;
    std::string_view found(reinterpret_cast<const char *>(dsn.data()), std::min<SQLSMALLINT>(dsnLength, kDescriptionSize - 1));
    // Returns the registered spelling, which can differ from `name` in case.
    if (equalIgnoringCase(found, name))
      return std::string(found);
  }
  return std::nullopt;
}
