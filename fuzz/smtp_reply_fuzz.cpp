// Arbitrary bytes from a mail server, read as replies until the server has
// nothing more: every read ends, and a reply code is the number its last
// line begins with.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/smtp_connection.h"

namespace {

// What a socket pair holds without the writer waiting.
constexpr std::size_t kLongestInput = 65536;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kLongestInput) return 0;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
  int buffer = static_cast<int>(kLongestInput * 4);
  setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (size > 0 && send(ends[1], data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  close(ends[1]);
  SmtpConnection c;
  c.socket = ends[0];
  std::size_t replies = 0;
  while (smtpReadReply(c) != 0 || c.readPosition < c.inputLength) {
    if (++replies > size) std::abort(); // every reply uses up at least one byte
  }
  return 0;
}
