// The file-system work behind the file and directory built-ins, in plain
// C++ terms: copying and moving files, listing directories, reading a file
// line by line, and telling whether a path leads through a symbolic link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t kCopyBlock = 16384;
constexpr std::size_t kLineBlock = 8191;

// Copies `from` to `to` (created or truncated) in kCopyBlock-byte blocks.
// -1 when `from` cannot be read, `to` cannot be written, or both name the same
// file (truncating `to` would destroy `from`); 0 otherwise. A missing `from`
// creates nothing.
int copyFile(const std::string &from, const std::string &to);

// Renames `from` to `to`, replacing `to`; across file systems copies and then
// deletes `from`. 0 or -1.
int moveFile(const std::string &from, const std::string &to);

// True when some component of the path, checked from the first to the last
// with lstat, is a symbolic link. Components that do not exist end the test.
bool leadsThroughSymlink(std::string_view path);

struct DirectoryEntry {
  std::string name;
  bool directory; // a directory, or a symbolic link to one
};

// The entries of a directory, "." and ".." included, sorted by name (byte
// order); none when it cannot be listed.
std::optional<std::vector<DirectoryEntry>> listDirectory(const std::string &dir);

// Reads `path` in kLineBlock-byte blocks and hands out its lines: cut at line
// feeds, a carriage return before the line feed removed, the last line kept
// without a line feed. A line longer than a block is handed out whole. The
// first `skip` lines are passed over, at most `max` are handed out, and
// reading stops there. On failure to open, the errno value.
using LineSink = std::function<void(std::string_view line)>;
std::optional<int> readLines(const std::string &path, std::int64_t skip, std::int64_t max, const LineSink &sink);

// A path a page gave as bytes; none when it holds a NUL byte, which the
// system would take as its end and so reach another file.
std::optional<std::string> systemPath(std::string_view bytes);
