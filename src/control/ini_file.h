// Settings files in the Windows profile format: "[section]" lines and
// "key=value" lines. Section and key names compare without regard to the case
// of ASCII letters; writing a key keeps every other line as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct IniFile {
  std::vector<std::string> lines; // without their line ends
};

// The lines of a settings text; CR LF and LF both end a line.
IniFile parseIniText(std::string_view text);

// A missing or unreadable file reads as an empty one.
IniFile loadIniFile(const std::filesystem::path &path);

// Writes the whole file through a temporary file renamed over the old one, so
// a failed write never leaves half a file; false when it failed (errno tells
// why).
bool saveIniFile(const std::filesystem::path &path, const IniFile &ini);

// The value of `key` in `section`, blanks around it removed; nullopt when the
// section or the key is absent.
std::optional<std::string> iniValue(const IniFile &ini, std::string_view section, std::string_view key);

std::string iniString(const IniFile &ini, std::string_view section, std::string_view key,
                      std::string_view fallback);

// A key whose value is not a whole decimal number reads as `fallback`.
long iniInteger(const IniFile &ini, std::string_view section, std::string_view key, long fallback);

// Replaces the key's value where it stands, or appends the key to its
// section, or appends the section. Line breaks in `value` are dropped: a
// value cannot add keys to the file.
void setIniValue(IniFile &ini, std::string_view section, std::string_view key, std::string_view value);
