#include "control/access_log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace {

std::uint64_t droppedUnreported = 0;

// One write of at most PIPE_BUF bytes to a pipe that poll reports writable
// goes out whole and does not block; a terminal or a file takes a short line
// at once as well.
bool writeNow(int fd, const std::string &text) {
  pollfd ready{fd, POLLOUT, 0};
  if (poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)) return false;
  ssize_t n;
  do {
    n = write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

} // namespace

void writeAccessLine(int fd, const char *line) noexcept {
  try {
    std::string text;
    if (droppedUnreported > 0)
      text = "(" + std::to_string(droppedUnreported) + " lines of the access log dropped: output was full)\n";
    text += line;
    text += '\n';
    if (writeNow(fd, text)) {
      droppedUnreported = 0;
      return;
    }
  } catch (...) {
    // Out of memory: the line counts as dropped.
  }
  ++droppedUnreported;
}
