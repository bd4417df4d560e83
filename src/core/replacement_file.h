// A file written under a temporary name beside its final one and renamed over
// it only once every byte is written: a write that fails leaves the old file
// as it was (or none) and never a partial one.
#pragma once

#include <cstdio>
#include <string>

class ReplacementFile {
public:
  // Opens a new file `path`.part (or .part1, .part2, ... when that name is
  // taken) for writing; get() is null when that fails (errno tells).
  explicit ReplacementFile(std::string path);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile &) = delete;
  ReplacementFile &operator=(const ReplacementFile &) = delete;

  FILE *get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  // Closes the stream and puts the file in place; false (with errno) when any
  // write, the close or the rename failed, and then nothing is left behind.
  bool commit();

private:
  void discard();

  std::string path_, temporary_;
  FILE *file_;
};
