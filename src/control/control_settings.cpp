#include "control/control_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "control/ini_file.h"

namespace fs = std::filesystem;

namespace {

constexpr char kCommon[] = "common";
constexpr char kWebsites[] = "websites";

// A damaged count must not fill memory with copies of the current root.
constexpr long kMostWebsites = 1000;

fs::path settingsPath(const fs::path &home) { return home / kSettingsFileName; }

} // namespace

std::optional<long long> parseByteCount(std::string_view text) {
  long long value = 0;
  const char *last = text.data() + text.size();
  auto [end, error] = std::from_chars(text.data(), last, value);
  if (text.empty() || error != std::errc() || end != last || value < 0) return std::nullopt;
  return value;
}

bool isIpv4Address(const std::string &text) {
  in_addr parsed;
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

ControlSettings defaultSettings(const fs::path &home) {
  ControlSettings settings;
  settings.documentRoot = (home / "htdocs").string();
  settings.systemDocumentRoot = settings.documentRoot;
  return settings;
}

SettingsRead readCommonSettings(const fs::path &home) {
  IniFile ini = loadIniFile(settingsPath(home));
  SettingsRead read{defaultSettings(home), {}};
  ControlSettings &s = read.settings;
  long port = iniInteger(ini, kCommon, "SERVERPORT", -1);
  std::string written = iniString(ini, kCommon, "SERVERPORT", "");
  if (port < 0 || port > 65535) {
    if (!written.empty())
      read.problems.push_back("SERVERPORT=" + written + " in " + settingsPath(home).string() +
                              " is not a port number; using " + std::to_string(kDefaultPort));
    port = kDefaultPort;
  }
  s.port = static_cast<unsigned short>(port);
  std::string bind = iniString(ini, kCommon, "BIND", s.bindAddress);
  if (isIpv4Address(bind)) s.bindAddress = bind;
  else read.problems.push_back("BIND=" + bind + " in " + settingsPath(home).string() +
                               " is not an IPv4 address; using " + kDefaultBindAddress);
  std::string maxBody = iniString(ini, kCommon, "MAXBODY", "");
  if (std::optional<long long> bytes = parseByteCount(maxBody)) s.maxBody = *bytes;
  else if (!maxBody.empty())
    read.problems.push_back("MAXBODY=" + maxBody + " in " + settingsPath(home).string() +
                            " is not a number of bytes; using " + std::to_string(kDefaultMaxBody));
  s.documentRoot = iniString(ini, kCommon, "DOCROOT", s.documentRoot);
  s.systemDocumentRoot = iniString(ini, kCommon, "KORVEXDOCROOT", s.systemDocumentRoot);
  s.virtualDirectory = iniString(ini, kCommon, "KORVEXVIRTUALDIR", s.virtualDirectory);
  s.accessList = iniString(ini, kCommon, "KORVEXACCESSIP", s.accessList);
  s.user = iniString(ini, kCommon, "USER", s.user);
  return read;
}

bool writeCommonSettings(const fs::path &home, const ControlSettings &s) {
  IniFile ini = loadIniFile(settingsPath(home));
  setIniValue(ini, kCommon, "SERVERPORT", std::to_string(s.port));
  setIniValue(ini, kCommon, "DOCROOT", s.documentRoot);
  setIniValue(ini, kCommon, "KORVEXDOCROOT", s.systemDocumentRoot);
  setIniValue(ini, kCommon, "KORVEXVIRTUALDIR", s.virtualDirectory);
  setIniValue(ini, kCommon, "KORVEXACCESSIP", s.accessList);
  setIniValue(ini, kCommon, "USER", s.user);
  return saveIniFile(settingsPath(home), ini);
}

std::vector<std::string> readWebsites(const fs::path &home, std::string_view currentDocroot) {
  IniFile ini = loadIniFile(settingsPath(home));
  // A missing, zero or negative count gives an empty list.
  long count = std::min(iniInteger(ini, kWebsites, "DOCROOTS", 0), kMostWebsites);
  std::vector<std::string> roots;
  for (long i = 1; i <= count; ++i)
    roots.push_back(resolveAgainstHome(home, iniString(ini, kWebsites, "DOCROOT" + std::to_string(i), currentDocroot)));
  return roots;
}

bool writeWebsites(const fs::path &home, const std::vector<std::string> &documentRoots) {
  IniFile ini = loadIniFile(settingsPath(home));
  // The count decides how many entries are read back. Going from three roots to two leaves
  // DOCROOT3 untouched here, but readWebsites stops before it.
  setIniValue(ini, kWebsites, "DOCROOTS", std::to_string(documentRoots.size()));
  for (size_t i = 0; i < documentRoots.size(); ++i)
    setIniValue(ini, kWebsites, "DOCROOT" + std::to_string(i + 1), documentRoots[i]);
  return saveIniFile(settingsPath(home), ini);
}

std::string resolveAgainstHome(const fs::path &home, std::string_view directory) {
  if (directory.empty()) return {};
  fs::path path(directory);
  if (path.is_relative()) path = home / path;
  // Normalizing keeps a trailing slash, so it is stripped afterwards; the length check preserves
  // the root "/".
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

ControlSettings resolvedSettings(const fs::path &home, ControlSettings settings) {
  settings.documentRoot = resolveAgainstHome(home, settings.documentRoot);
  settings.systemDocumentRoot = resolveAgainstHome(home, settings.systemDocumentRoot);
  return settings;
}
