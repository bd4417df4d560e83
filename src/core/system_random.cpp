#include "core/system_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

bool systemRandomBytes(std::span<unsigned char> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

void seedRandomFromSystem() {
  unsigned seed = 0;
  // Without the source, the time and the process differ between starts.
  if (!systemRandomBytes({reinterpret_cast<unsigned char *>(&seed), sizeof seed}))
    seed = static_cast<unsigned>(std::time(nullptr)) ^ static_cast<unsigned>(getpid()) << 16;
  std::srand(seed);
}
