#include "frontend/search_path.h"

#include <limits.h>

#include "core/posix_file.h"

namespace {

// One candidate: Found, NotFound or TooLong.
SearchStatus tryCandidate(const std::string &path, SearchResult &result) {
  // PATH_MAX counts the closing NUL, so the longest path tried has PATH_MAX - 1 bytes.
  if (path.size() >= PATH_MAX) return SearchStatus::TooLong;
  if (!isRegularFile(path)) return SearchStatus::NotFound;
  result.path = path;
  return SearchStatus::Found;
}

} // namespace

const char *searchStatusText(SearchStatus status) {
  switch (status) {
  case SearchStatus::Found: return "File found in search path";
  case SearchStatus::NotFound: return "File not found in search path";
  case SearchStatus::TooLong: return "Resulting file name too long";
  case SearchStatus::Illegal: return "Illegal search path or name";
  }
  return "File not found in search path";
}

SearchResult searchPath(std::string_view directories, std::string_view name) {
  SearchResult result{SearchStatus::NotFound, {}};
  // stat reads up to the first NUL, so a name holding one would be tested as a shorter path.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    result.status = SearchStatus::Illegal;
    return result;
  }
  if (name.front() == '/') {
    result.status = tryCandidate(std::string(name), result);
    return result;
  }
  bool tooLong = false;
  while (!directories.empty()) {
    std::size_t end = directories.find(';');
    std::string_view directory = directories.substr(0, end);
    directories = end == std::string_view::npos ? std::string_view{} : directories.substr(end + 1);
    if (directory.empty() || directory.find('\0') != std::string_view::npos) continue;
    std::string candidate(directory);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    SearchStatus status = tryCandidate(candidate, result);
    if (status == SearchStatus::Found) {
      result.status = status;
      return result;
    }
    // Remembered rather than returned, since a shorter directory later in the list may still hold
    // the file.
    tooLong = tooLong || status == SearchStatus::TooLong;
  }
  result.status = tooLong ? SearchStatus::TooLong : SearchStatus::NotFound;
  return result;
}
