#include "builtins/file_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/posix_file.h"

namespace {

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};


bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies the whole of `in` into `out`; false on a read or write error.
bool copyBlocks(int in, int out) {
  char block[kCopyBlock];
  for (;;) {
    ssize_t n = ::read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(out, block, static_cast<std::size_t>(n))) return false;
  }
}

// The type from readdir settles most entries without a system call. Links and unknown types need
// fstatat, which follows links with flags 0 and resolves the name against the open directory; a
// dangling link therefore counts as no directory.
bool isDirectoryAt(DIR *dir, const dirent &entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat info;
  return fstatat(dirfd(dir), entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

// Cuts the bytes read so far into lines. `pending` holds the start of a line
// whose end has not been read yet.
class LineCutter {
public:
  // Negative counts become 0, so a negative `max` is done before the first read. The sink is kept
  // by reference and must outlive the cutter.
  LineCutter(std::int64_t skip, std::int64_t max, const LineSink &sink)
      : skip_(std::max<std::int64_t>(skip, 0)), left_(std::max<std::int64_t>(max, 0)), sink_(sink) {}

  bool done() const { return left_ == 0; }

  // Blocks "ab\ncd" and "e\r\nf" give "ab", then "cde" joined through pending_, and leave "f" for
  // finish(). The carriage return is stripped from the joined text, so a block boundary between it
  // and the line feed does no harm.
  void take(std::string_view block) {
    while (!done()) {
      std::size_t lf = block.find('\n');
      if (lf == std::string_view::npos) {
        pending_.append(block);
        return;
      }
      if (pending_.empty()) {
        line(block.substr(0, lf));
      } else {
        pending_.append(block.substr(0, lf));
        line(pending_);
        pending_.clear();
      }
      block.remove_prefix(lf + 1);
    }
  }

  // The last line counts without its line feed; an empty rest is no line.
  void finish() {
    if (!pending_.empty() && !done()) emit(pending_);
  }

private:
  void line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    emit(text);
  }
  // With skip 1 and max 2, lines a, b, c, d deliver b and c. The text points into the block or
  // pending_, so the sink must copy what it keeps.
  void emit(std::string_view text) {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    --left_;
    sink_(text);
  }

  std::int64_t skip_;
  std::int64_t left_;
  const LineSink &sink_;
  std::string pending_;
};

} // namespace

int copyFile(const std::string &from, const std::string &to) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return -1;
  struct stat source, target;
  if (fstat(in.get(), &source) != 0 || S_ISDIR(source.st_mode)) return -1;
  // Must come before the open below, whose O_TRUNC empties the target. Device and inode also match
  // for hard links and symbolic links to the source; a missing target fails stat and passes.
  if (::stat(to.c_str(), &target) == 0 && sameFile(source, target)) return -1;
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return -1;
  bool copied = copyBlocks(in.get(), out.get());
  // Closing can still report a failed write, so it counts towards the result.
  if (!out.close()) copied = false;
  return copied ? 0 : -1;
}

int moveFile(const std::string &from, const std::string &to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return 0;
  // Only EXDEV, a rename across file systems, is worth a copy.
  if (errno != EXDEV) return -1;
  if (copyFile(from, to) != 0) return -1;
  return std::remove(from.c_str()) == 0 ? 0 : -1;
}

bool leadsThroughSymlink(std::string_view path) {
  std::string prefix;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    prefix.assign(path.substr(0, end));
    at = end + 1;
    // For "/a//b" the prefixes tested are "/a" and "/a//b".
    if (prefix.empty() || prefix.back() == '/') continue; // the root, or a doubled "/"
    struct stat info;
    if (lstat(prefix.c_str(), &info) != 0) return false;
    if (S_ISLNK(info.st_mode)) return true;
  }
  return false;
}

std::optional<std::vector<DirectoryEntry>> listDirectory(const std::string &dir) {
  std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
  if (!handle) return std::nullopt;
  std::vector<DirectoryEntry> entries;
  while (const dirent *entry = readdir(handle.get()))
    entries.push_back({entry->d_name, isDirectoryAt(handle.get(), *entry)});
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry &a, const DirectoryEntry &b) { return a.name < b.name; });
  return entries;
}

std::optional<int> readLines(const std::string &path, std::int64_t skip, std::int64_t max, const LineSink &sink) {
  FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  struct stat info;
  // A directory can be opened read-only, so it is turned away here.
  if (fstat(in.get(), &info) == 0 && S_ISDIR(info.st_mode)) return EISDIR;
  LineCutter cutter(skip, max, sink);
  char block[kLineBlock];
  while (!cutter.done()) {
    ssize_t n = ::read(in.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    cutter.take(std::string_view(block, static_cast<std::size_t>(n)));
  }
  cutter.finish();
  return std::nullopt;
}

std::optional<std::string> systemPath(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(bytes);
}
