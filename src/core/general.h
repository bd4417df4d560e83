// Small text helpers shared by the server's subsystems.
#pragma once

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
