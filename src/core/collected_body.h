// The part of a request body that arrives after the head buffer: collected
// by the listener before the request runs, read back by the body reader.
// Small bodies stay in memory; a larger one goes to a temporary file, which
// is removed with the record.
#pragma once

#include <cstddef>
#include <string>

class CollectedBody {
public:
  CollectedBody() = default;
  CollectedBody(const CollectedBody &) = delete;
  CollectedBody &operator=(const CollectedBody &) = delete;
  ~CollectedBody();

  // Makes room for `expected` bytes: memory when they fit in `memoryLimit`,
  // otherwise a new file in `spillDirectory`. False when the file cannot be
  // made; failure() says why.
  bool prepare(long long expected, size_t memoryLimit, const std::string &spillDirectory);
  // False when the bytes could not be stored; failure() says why.
  bool append(const char *bytes, size_t length);
  // For a body whose length is not known in advance: in memory while it
  // fits in `memoryLimit`, then everything moves to a new file in
  // `spillDirectory`. False when the file cannot be made or written.
  bool appendSpilling(const char *bytes, size_t length, size_t memoryLimit, const std::string &spillDirectory);
  // Reads on from where the last read ended; 0 at the end.
  size_t read(char *buffer, size_t size);

  // Empty while all went well.
  const std::string &failure() const { return failure_; }
  // The spill file's name; empty while the body is in memory.
  const std::string &spillPath() const { return spillPath_; }
  long long size() const { return size_; }

private:
  bool fail(const char *what);
  bool createSpillFile(const std::string &spillDirectory);

  std::string memory_;
  int spillFile_ = -1;
  std::string spillPath_;
  long long size_ = 0;
  long long readOffset_ = 0;
  std::string failure_;
};
