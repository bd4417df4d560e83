#include "core/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace {

// What identifies one version of a file.
struct FileKey {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t seconds, nanoseconds;
  bool operator==(const FileKey &) const = default;
};

FileKey keyOf(const struct stat &st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

struct CachedFile {
  FileKey key;
  std::shared_ptr<const std::string> bytes;
};

// File times move in steps of a clock tick: a file rewritten in place within
// one tick can keep its size and time. A file modified this recently when it
// was read is read again on every use until it has settled.
constexpr std::int64_t kSettleSeconds = 2;

bool settled(const struct stat &st) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - static_cast<std::int64_t>(st.st_mtim.tv_sec) > kSettleSeconds;
}

// Kept files, at most this many bytes together; the cache starts again
// empty when a new file would not fit.
constexpr std::size_t kCacheBytes = 64 << 20;

struct Cache {
  std::mutex lock;
  std::unordered_map<std::string, CachedFile> files;
  std::size_t bytes = 0;
};

Cache &cache() {
  static Cache c;
  return c;
}

// The whole file of descriptor fd, or null when it cannot be read whole.
std::shared_ptr<const std::string> readWhole(int fd, std::uint64_t size) {
  auto bytes = std::make_shared<std::string>(size, '\0');
  for (std::uint64_t done = 0; done < size;) {
    ssize_t got = ::pread(fd, bytes->data() + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return nullptr;
    done += static_cast<std::uint64_t>(got);
  }
  return bytes;
}

} // namespace

CachedFileBytes cachedFileBytes(const char *name, std::uint64_t keepUpTo) {
  CachedFileBytes result;
  struct stat st;
  if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return result;
  Cache &c = cache();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    auto found = c.files.find(name);
    if (found != c.files.end() && found->second.key == keyOf(st)) {
      result.regular = true;
      result.size = static_cast<std::uint64_t>(st.st_size);
      result.modified = fileTimeOf(st);
      result.bytes = found->second.bytes;
      return result;
    }
  }
  // Non-blocking, so that a FIFO put under the name meanwhile cannot hold
  // the request; the descriptor's own status is the one that counts.
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return result;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return result;
  }
  result.regular = true;
  result.size = static_cast<std::uint64_t>(st.st_size);
  result.modified = fileTimeOf(st);
  if (result.size <= keepUpTo) result.bytes = readWhole(fd, result.size);
  ::close(fd);
  if (!result.bytes || !settled(st)) return result;
  std::lock_guard<std::mutex> guard(c.lock);
  auto old = c.files.find(name);
  if (old != c.files.end()) {
    c.bytes -= old->second.bytes->size();
    c.files.erase(old);
  }
  if (c.bytes + result.size > kCacheBytes) {
    c.files.clear();
    c.bytes = 0;
  }
  c.files[name] = {keyOf(st), result.bytes};
  c.bytes += result.size;
  return result;
}
