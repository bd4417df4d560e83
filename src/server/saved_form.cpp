#include "server/saved_form.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>

#include "core/abort.h"
#include "core/posix_file.h"
#include "session/session_file.h"
#include "session/session_store.h"

namespace {

constexpr char kCannotWrite[] = "ff file cannot be written";
constexpr char kCannotRead[] = "ff file cannot be read";
constexpr std::string_view kPrefix = "ff_";
constexpr char kAppKey[] = "ff";

// The names lead to other clients' form input: they must not be guessable,
// so the 16-bit draws come from the system's random source.
std::uint32_t randomNumber() {
  std::uint16_t halves[2] = {0, 0};
  if (getrandom(halves, sizeof halves, 0) != sizeof halves) return static_cast<std::uint32_t>(rand());
  return halves[0] | static_cast<std::uint32_t>(halves[1]) << 16;
}

bool isSavedFormName(std::string_view name) {
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() || name.size() > 40) return false;
  for (char c : name.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

} // namespace

std::string saveFormInput(RequestContext &ctx, const Value &ff) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string name(kPrefix);
    for (int i = 0; i < 3; ++i) name += std::to_string(randomNumber());
    std::string path = sessionFilePath(ctx, name);
    FileDescriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file && errno == EEXIST) continue;
    if (!file) abortRequest(ctx, kCannotWrite);
    bool written = writeSessionFile(ctx, file.get(), ff, kAppKey);
    if (!file.close() || !written) {
      // A part of the input is no input: the follow-up request must not find it.
      unlink(path.c_str());
      abortRequest(ctx, kCannotWrite);
    }
    return name;
  }
  abortRequest(ctx, kCannotWrite);
}

void restoreFormInput(RequestContext &ctx, std::string_view name, Value &ff) {
  if (!isSavedFormName(name)) abortRequest(ctx, kCannotRead);
  FileDescriptor file(open(sessionFilePath(ctx, name), O_RDONLY | O_CLOEXEC));
  Value saved = nullValue();
  if (!file || readSessionFile(ctx, file.get(), saved, kAppKey) != SessionRead::Loaded) abortRequest(ctx, kCannotRead);
  Value copy = copyValue(ctx, saved);
  releaseValue(ctx, ff);
  ff = copy;
}
