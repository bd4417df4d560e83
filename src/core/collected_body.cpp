#include "core/collected_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/posix_file.h"

CollectedBody::~CollectedBody() {
  if (spillFile_ < 0) return;
  close(spillFile_);
  unlink(spillPath_.c_str());
}

bool CollectedBody::fail(const char *what) {
  failure_ = std::string(what) + ": " + std::strerror(errno);
  return false;
}

bool CollectedBody::prepare(long long expected, size_t memoryLimit, const std::string &spillDirectory) {
  if (expected <= static_cast<long long>(memoryLimit)) {
    memory_.reserve(static_cast<size_t>(expected));
    return true;
  }
  return createSpillFile(spillDirectory);
}

bool CollectedBody::createSpillFile(const std::string &spillDirectory) {
  std::string pattern = spillDirectory;
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += "korvex-body-XXXXXX";
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create a temporary file");
  spillFile_ = fd;
  spillPath_ = std::move(pattern);
  return true;
}

bool CollectedBody::appendSpilling(const char *bytes, size_t length, size_t memoryLimit,
                                   const std::string &spillDirectory) {
  if (spillFile_ < 0 && memory_.size() + length > memoryLimit) {
    if (!createSpillFile(spillDirectory)) return false;
    if (!writeAll(spillFile_, memory_.data(), memory_.size())) return fail("cannot write a temporary file");
    memory_ = std::string();
  }
  return append(bytes, length);
}

bool CollectedBody::append(const char *bytes, size_t length) {
  if (spillFile_ < 0) {
    memory_.append(bytes, length);
  } else if (!writeAll(spillFile_, bytes, length)) {
    return fail("cannot write a temporary file");
  }
  size_ += static_cast<long long>(length);
  return true;
}

size_t CollectedBody::read(char *buffer, size_t size) {
  size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(size), size_ - readOffset_));
  if (want == 0) return 0;
  if (spillFile_ < 0) {
    std::memcpy(buffer, memory_.data() + readOffset_, want);
    readOffset_ += static_cast<long long>(want);
    return want;
  }
  ssize_t n;
  do {
    n = pread(spillFile_, buffer, want, readOffset_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0; // an unreadable spill file ends the body
  readOffset_ += n;
  return static_cast<size_t>(n);
}
