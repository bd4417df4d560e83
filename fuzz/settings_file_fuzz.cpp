// zumbreld.ini and the .url files as anybody may have edited them: reading
// any key must work, and a value written back must read back the same,
// whatever the file held before.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  IniFile ini = parseIniText(std::string_view(reinterpret_cast<const char *>(data), size));
  for (const char *key : {"SERVERPORT", "DOCROOT", "KORVEXACCESSIP", "DOCROOTS", "URL"}) {
    for (const char *section : {"common", "websites", "InternetShortcut"}) {
      iniInteger(ini, section, key, 81);
      iniString(ini, section, key, "");
    }
  }
  size_t linesBefore = ini.lines.size();
  setIniValue(ini, "common", "DOCROOT", "/srv/site\nEVIL=1");
  if (iniValue(ini, "common", "DOCROOT") != "/srv/siteEVIL=1" || ini.lines.size() > linesBefore + 2)
    std::abort();
  return 0;
}
