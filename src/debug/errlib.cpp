/*
 * Puts two fixed files into the debug directory, once: files already there keep their contents, so
 * edited copies survive.
 */
#include "debug/errlib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

// Creates the file with the text; an existing file is left alone.
void writeNewFile(const std::string &path, const char *text) {
  // O_EXCL joins the existence check and the creation, so of two processes just one writes.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t length = std::strlen(text), done = 0;
  while (done < length) {
    ssize_t n = write(fd, text + done, length - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  // A partial file would count as existing on the next call and stay partial.
  if (done < length) unlink(path.c_str());
}

} // namespace

void installPageLibrary(const std::string &debugDir) {
  std::string dir = debugDir.empty() || debugDir.back() == '/' ? debugDir : debugDir + "/";
  writeNewFile(dir + kErrlibName, kErrlibText);
  writeNewFile(dir + "korvex.ini", "include=.\n");
}
