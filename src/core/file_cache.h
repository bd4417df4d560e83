// Files the server reads on every request (icode and configuration files)
// kept in memory for the life of the process. Every use checks
// the file's device, inode, size and modification time by its name: a file
// unchanged since it was read is not read again, and a changed or replaced
// file is always read anew. A file changed in the last seconds is read on
// every use, since a rewrite within one tick of the file clock can leave its
// size and time as they were.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "core/file_time.h"

// Files up to this size are kept; larger ones are read piece by piece.
constexpr std::uint64_t kCachedFileSize = 16 << 20;

struct CachedFileBytes {
  bool regular = false;                       // the name is a regular file (it may still be unreadable)
  std::uint64_t size = 0;                     // its size
  FileTime modified;                          // its modification time
  std::shared_ptr<const std::string> bytes;   // the whole file; null when larger than keepUpTo or unreadable
};

// The file `name`; kept when it has at most `keepUpTo` bytes.
CachedFileBytes cachedFileBytes(const char *name, std::uint64_t keepUpTo = kCachedFileSize);
