// Session files as any disk may hold them: reading must refuse or accept
// every byte string without reading outside it, and what it accepts must
// write back into a file that reads again. The same bytes read from memory
// (a record of the session store) get the same answer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/abort.h"
#include "core/context.h"
#include "core/value.h"
#include "server/context_setup.h"
#include "session/session_file.h"
#include "session/session_format.h"

namespace {

int memoryFile() {
  static int fd = memfd_create("korvex-session-fuzz", 0);
  return fd;
}

bool refill(const std::uint8_t *data, std::size_t size) {
  int fd = memoryFile();
  return ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size) &&
         lseek(fd, 0, SEEK_SET) == 0;
}

// The key the file names, so that inputs get past the application check.
std::string storedKey(const std::uint8_t *data, std::size_t size) {
  if (size < kSessionHeaderSize) return "fuzz";
  const char *key = reinterpret_cast<const char *>(data + kHeaderAppKey);
  return std::string(key, strnlen(key, kHeaderTextSize));
}

void writeBackAndReread(RequestContext &ctx, const Value &loaded, const std::string &key) {
  int fd = memoryFile();
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return;
  if (!writeSessionFile(ctx, fd, loaded, key)) __builtin_trap();
  lseek(fd, 0, SEEK_SET);
  auto again = createContext();
  Value scope = nullValue();
  if (readSessionFile(*again, fd, scope, key) != SessionRead::Loaded) __builtin_trap();
  destroyContext(std::move(again));
}

// What reading the bytes from memory answers; -3 for a fatal error.
int readFromMemory(const std::uint8_t *data, std::size_t size, const std::string &key) {
  auto ctx = createContext();
  int result = -3;
  try {
    Value scope = nullValue();
    result = static_cast<int>(readSessionImage(*ctx, {data, size}, scope, key));
  } catch (const RequestAborted &) {
  }
  destroyContext(std::move(ctx));
  return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20 || !refill(data, size)) return 0;
  std::string key = storedKey(data, size);
  int fromMemory = readFromMemory(data, size, key);
  auto ctx = createContext();
  int fromFile = -3;
  try {
    Value scope = nullValue();
    SessionRead read = readSessionFile(*ctx, memoryFile(), scope, key);
    fromFile = static_cast<int>(read);
    if (read == SessionRead::Loaded) writeBackAndReread(*ctx, scope, key);
  } catch (const RequestAborted &) {
  }
  destroyContext(std::move(ctx));
  if (fromFile != fromMemory) __builtin_trap();
  return 0;
}
