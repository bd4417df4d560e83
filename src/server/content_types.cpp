/*
 * Finds media types in a table built once, on the first lookup, from /etc/mime.types or, when that
 * cannot be opened, from the built-in list. Keys are lower-case and carry no dot, so a lookup
 * drops the dot and lowers the rest. The table lives until the process ends, which lets callers
 * receive views into it.
 */
#include "server/content_types.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

namespace {

// Used when the system has no /etc/mime.types.
constexpr std::pair<const char *, const char *> kCommonTypes[] = {
    {"html", "text/html"},       {"htm", "text/html"},         {"css", "text/css"},
    {"js", "text/javascript"},   {"txt", "text/plain"},        {"xml", "text/xml"},
    {"json", "application/json"}, {"png", "image/png"},        {"gif", "image/gif"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"ico", "image/vnd.microsoft.icon"},
    {"svg", "image/svg+xml"},    {"webp", "image/webp"},       {"pdf", "application/pdf"},
    {"zip", "application/zip"},  {"wasm", "application/wasm"}, {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},        {"woff", "font/woff"},        {"woff2", "font/woff2"},
};

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast.
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::unordered_map<std::string, std::string> loadTypes() {
  std::unordered_map<std::string, std::string> types;
  std::ifstream file("/etc/mime.types");
  if (!file) {
    for (auto [extension, type] : kCommonTypes) types.emplace(extension, type);
    return types;
  }
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, extension;
    // A line "text/html html htm" adds two entries, a type without extensions none; emplace keeps
    // the type listed first for a repeated extension.
    words >> type;
    while (words >> extension) types.emplace(lower(extension), type);
  }
  return types;
}

} // namespace

std::string_view contentTypeFor(std::string_view extension) {
  static const std::unordered_map<std::string, std::string> types = loadTypes();
  if (extension.empty() || extension[0] != '.') return {};
  auto it = types.find(lower(extension.substr(1)));
  return it == types.end() ? std::string_view() : std::string_view(it->second);
}
