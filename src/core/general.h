// Small text helpers shared by the server's subsystems.
#pragma once

#include <string>
#include <string_view>

// ASCII letters compare without regard to case, whatever the C locale says
// (pages may switch it with `lang`).
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Whether a ";"-separated list holds the entry, compared as they stand.
inline bool listContains(std::string_view list, std::string_view entry) {
  while (!list.empty()) {
    std::size_t end = list.find(';');
    if (list.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

// The text with ASCII letters in lower case, whatever the C locale says.
inline std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text without blanks, tabs and line ends at either end.
inline std::string_view trimmedBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  std::size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}
