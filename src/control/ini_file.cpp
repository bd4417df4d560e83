#include "control/ini_file.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// Returns a view into `text`, not a copy, so the result lasts only as long as the line it came
// from.
std::string_view trimmed(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// The sizes are compared first because the views need not end in a null and a mere prefix must not
// match.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The name of a "[section]" line, or nullopt for any other line.
std::optional<std::string_view> sectionName(std::string_view line) {
  std::string_view text = trimmed(line);
  if (text.size() < 2 || text.front() != '[') return std::nullopt;
  size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trimmed(text.substr(1, close - 1));
}

// The key of a "key=value" line, or nullopt for comments and other lines.
std::optional<std::string_view> keyName(std::string_view line) {
  std::string_view text = trimmed(line);
  if (text.empty() || text.front() == ';' || text.front() == '#') return std::nullopt;
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return trimmed(text.substr(0, equals));
}

struct SectionSpan {
  size_t header; // index of the "[section]" line
  size_t end;    // one past its last line
};

// The first section of that name wins; a later one with the same name is not searched. For the
// lines "[a]", "x=1", "[b]", section "a" gives header 0 and end 2.
std::optional<SectionSpan> findSection(const IniFile &ini, std::string_view section) {
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    auto name = sectionName(ini.lines[i]);
    if (!name || !sameName(*name, section)) continue;
    size_t end = i + 1;
    while (end < ini.lines.size() && !sectionName(ini.lines[end])) ++end;
    return SectionSpan{i, end};
  }
  return std::nullopt;
}

// When a key occurs twice in the section, the first one is both read and replaced.
std::optional<size_t> findKey(const IniFile &ini, const SectionSpan &span, std::string_view key) {
  for (size_t i = span.header + 1; i < span.end; ++i) {
    auto name = keyName(ini.lines[i]);
    if (name && sameName(*name, key)) return i;
  }
  return std::nullopt;
}

std::string withoutLineBreaks(std::string_view value) {
  std::string clean;
  for (char c : value)
    if (c != '\r' && c != '\n') clean += c;
  return clean;
}

} // namespace

// Only the text before each line end is kept, so "a\r\nb\n" gives two lines and no empty third
// one. As saveIniFile ends lines with LF, a CR LF file changes its line ends when saved.
IniFile parseIniText(std::string_view text) {
  IniFile ini;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ini.lines.emplace_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return ini;
}

IniFile loadIniFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseIniText(text);
}

bool saveIniFile(const std::filesystem::path &path, const IniFile &ini) {
  std::string text;
  for (const std::string &line : ini.lines) text += line + "\n";
  // A name of this process's own: two programs sharing a home may save at
  // the same moment, and neither may rename the other's half-written file.
  std::filesystem::path temporary = path;
  temporary += ".new." + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += n;
  }
  int error = written == text.size() ? 0 : errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    errno = error;
    return false;
  }
  return true;
}

std::optional<std::string> iniValue(const IniFile &ini, std::string_view section, std::string_view key) {
  auto span = findSection(ini, section);
  if (!span) return std::nullopt;
  auto at = findKey(ini, *span, key);
  if (!at) return std::nullopt;
  std::string_view line = ini.lines[*at];
  // findKey returns only lines with a "=", and the value starts after the first one: "a=b=c" reads
  // as "b=c".
  return std::string(trimmed(line.substr(line.find('=') + 1)));
}

// A key that is present with an empty value gives the empty string, not `fallback`.
std::string iniString(const IniFile &ini, std::string_view section, std::string_view key,
                      std::string_view fallback) {
  auto value = iniValue(ini, section, key);
  return value ? *value : std::string(fallback);
}

long iniInteger(const IniFile &ini, std::string_view section, std::string_view key, long fallback) {
  auto value = iniValue(ini, section, key);
  if (!value || value->empty()) return fallback;
  long number = 0;
  const char *first = value->data();
  const char *last = first + value->size();
  auto [end, error] = std::from_chars(first, last, number);
  // The whole value must be consumed: "8080x" gives the fallback, as do "+5" and a number too
  // large for long, while "-5" is accepted.
  return error == std::errc() && end == last ? number : fallback;
}

// A new key goes in ahead of the blank lines that close its section: with "[a]", "x=1", "", "[b]",
// the span ends at 3, the blank line moves the place back to 2, and the key follows "x=1". In a
// section of blank lines only, it goes directly below the header.
void setIniValue(IniFile &ini, std::string_view section, std::string_view key, std::string_view value) {
  std::string line = std::string(key) + "=" + withoutLineBreaks(value);
  auto span = findSection(ini, section);
  if (!span) {
    ini.lines.push_back("[" + std::string(section) + "]");
    ini.lines.push_back(std::move(line));
    return;
  }
  if (auto at = findKey(ini, *span, key)) {
    // The key keeps the spelling the file gave it.
    ini.lines[*at] = std::string(*keyName(ini.lines[*at])) + "=" + withoutLineBreaks(value);
    return;
  }
  // After the section's last key, before any blank lines that end it.
  size_t insertAt = span->end;
  while (insertAt > span->header + 1 && trimmed(ini.lines[insertAt - 1]).empty()) --insertAt;
  ini.lines.insert(ini.lines.begin() + insertAt, std::move(line));
}
