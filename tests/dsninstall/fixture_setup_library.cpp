// A driver setup library for the tests. Its ConfigDSN stores data sources with
// odbcinst as a real one does, and appends each request to the file named by
// KVX_SETUP_LOG: "add system <driver> [DSN=..][DBQ=..]..".
#include <odbcinst.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes a setup request apart, logs it and carries it out with odbcinst. ConfigDSN passes the
// parsed list first to logRequest and then to configure, so a request that fails later is logged
// too. The log path comes from the environment on each request, and without it requests are still
// carried out.
struct Entry {
  std::string key, value;
};

// The list is a row of NUL-terminated strings closed by an empty one and must not be null. Only
// the first "=" splits an entry: "DBQ=/a=b" gives the value "/a=b".
std::vector<Entry> entries(const char *list) {
  std::vector<Entry> result;
  for (; *list != '\0'; list += std::strlen(list) + 1) {
    std::string entry(list);
    size_t equals = entry.find('=');
    result.push_back({entry.substr(0, equals), equals == std::string::npos ? "" : entry.substr(equals + 1)});
  }
  return result;
}

const char *requestName(WORD request) {
  switch (request) {
  case ODBC_ADD_DSN: return "add";
  case ODBC_REMOVE_DSN: return "remove";
  default: return "other";
  }
}

const char *modeName() {
  UWORD mode = ODBC_BOTH_DSN;
  SQLGetConfigMode(&mode);
  return mode == ODBC_SYSTEM_DSN ? "system" : mode == ODBC_USER_DSN ? "user" : "both";
}

void logRequest(WORD request, const char *driver, const std::vector<Entry> &list) {
  const char *path = std::getenv("KVX_SETUP_LOG");
  FILE *log = path != nullptr ? std::fopen(path, "a") : nullptr;
  if (log == nullptr)
    return;
  std::fprintf(log, "%s %s %s ", requestName(request), modeName(), driver);
  for (const Entry &entry : list)
    std::fprintf(log, "[%s=%s]", entry.key.c_str(), entry.value.c_str());
  std::fputc('\n', log);
  std::fclose(log);
}

BOOL configure(WORD request, const char *driver, const std::vector<Entry> &list) {
  std::string dsn;
  for (const Entry &entry : list)
    if (entry.key == "DSN")
      dsn = entry.value;
  if (request == ODBC_REMOVE_DSN)
    return SQLRemoveDSNFromIni(dsn.c_str());
  // Writes the section with its driver first; the loop below then adds the other entries under
  // that name, leaving out DSN, which is the name itself.
  if (request != ODBC_ADD_DSN || !SQLWriteDSNToIni(dsn.c_str(), driver))
    return 0;
  for (const Entry &entry : list)
    if (entry.key != "DSN" &&
        !SQLWritePrivateProfileString(dsn.c_str(), entry.key.c_str(), entry.value.c_str(), "odbc.ini"))
      return 0;
  return 1;
}

} // namespace

extern "C" __attribute__((visibility("default"))) BOOL ConfigDSN(HWND, WORD request, LPCSTR driver,
                                                                 LPCSTR attributes) {
  // An exception must not leave a function called through a C interface, so each one becomes a
  // failed request.
  try {
    std::vector<Entry> list = entries(attributes);
    logRequest(request, driver, list);
    return configure(request, driver, list);
  } catch (...) {
    return 0;
  }
}
