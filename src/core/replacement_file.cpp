#include "core/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

ReplacementFile::ReplacementFile(std::string path) : path_(std::move(path)), file_(nullptr) {
  // A new name: a file that happens to be called so (a browser's partial
  // download, say) is never written over.
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary_ = path_ + ".part" + (attempt ? std::to_string(attempt) : "");
    fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return;
  }
  if (fd < 0) return;
  // A replaced file keeps its permissions.
  struct stat old;
  if (stat(path_.c_str(), &old) == 0) fchmod(fd, old.st_mode & 07777);
  file_ = fdopen(fd, "w");
  if (file_) return;
  int error = errno;
  ::close(fd);
  ::unlink(temporary_.c_str());
  errno = error;
}

ReplacementFile::~ReplacementFile() {
  if (file_) discard();
}

void ReplacementFile::discard() {
  int error = errno;
  std::fclose(file_);
  file_ = nullptr;
  ::unlink(temporary_.c_str());
  errno = error;
}

bool ReplacementFile::commit() {
  if (!file_) return false;
  if (std::fflush(file_) != 0 || std::ferror(file_)) {
    discard();
    return false;
  }
  FILE *file = std::exchange(file_, nullptr);
  if (std::fclose(file) == 0 && std::rename(temporary_.c_str(), path_.c_str()) == 0) return true;
  int error = errno;
  ::unlink(temporary_.c_str());
  errno = error;
  return false;
}
