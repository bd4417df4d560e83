#include "control/shortcut_files.h"

#include "control/ini_file.h"

namespace {
constexpr char kSection[] = "InternetShortcut";
constexpr char kKey[] = "URL";
} // namespace

std::string shortcutHost(std::string_view bindAddress) {
  if (bindAddress == "0.0.0.0" || bindAddress.starts_with("127.")) return "localhost";
  return std::string(bindAddress);
}

std::string shortcutUrl(const ShortcutFile &file, std::string_view host, unsigned short port,
                        std::string_view virtualDirectory) {
  std::string url = "http://" + std::string(host) + ":" + std::to_string(port);
  if (file.underVirtualDirectory) url += virtualDirectory;
  url += file.path;
  return url;
}

bool writeShortcutFiles(const std::filesystem::path &home, std::string_view host, unsigned short port,
                        std::string_view virtualDirectory) {
  bool allWritten = true;
  for (const ShortcutFile &file : kShortcutFiles) {
    std::filesystem::path path = home / file.name;
    IniFile ini = loadIniFile(path);
    setIniValue(ini, kSection, kKey, shortcutUrl(file, host, port, virtualDirectory));
    allWritten = saveIniFile(path, ini) && allWritten;
  }
  return allWritten;
}

std::optional<std::string> readShortcutUrl(const std::filesystem::path &file) {
  return iniValue(loadIniFile(file), kSection, kKey);
}
