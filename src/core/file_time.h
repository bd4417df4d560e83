// A file's modification time to the nanosecond the file system keeps, for
// deciding which of two files was written last.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime &) const = default;
};

inline FileTime fileTimeOf(const struct stat &st) {
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// None when the file cannot be looked at.
inline std::optional<FileTime> fileTime(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileTimeOf(st);
}
