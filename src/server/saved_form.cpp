#include "server/saved_form.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>

#include "core/abort.h"
#include "core/posix_file.h"
#include "session/session_backend.h"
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

std::string newSavedFormName() {
  std::string name(kPrefix);
  for (int i = 0; i < 3; ++i) name += std::to_string(randomNumber());
  return name;
}

// The session store's failure goes to the log; the request ends as it would
// with files.
[[noreturn]] void storeFailed(RequestContext &ctx, const SessionBackend &store, const char *text) {
  writeErrorLog(ctx, std::string(kSessionStoreFailed) + ": " + store.errorText(ctx));
  abortRequest(ctx, "%s", text);
}

std::string saveToStore(RequestContext &ctx, const SessionBackend &store, const Value &ff) {
  std::vector<std::uint8_t> image;
  if (!formSessionImage(ctx, ff, kAppKey, image)) abortRequest(ctx, kCannotWrite);
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string name = newSavedFormName();
    switch (store.add(ctx, sessionFilePath(ctx, name), image)) {
    case StoredImage::Found: return name;
    case StoredImage::Failed: storeFailed(ctx, store, kCannotWrite);
    default: break; // taken already
    }
  }
  abortRequest(ctx, kCannotWrite);
}

} // namespace

std::string saveFormInput(RequestContext &ctx, const Value &ff) {
  if (const SessionBackend *store = sessionBackend(ctx)) return saveToStore(ctx, *store, ff);
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string name = newSavedFormName();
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
  Value saved = nullValue();
  if (const SessionBackend *store = sessionBackend(ctx)) {
    std::vector<std::uint8_t> image;
    StoredImage found = store->load(ctx, sessionFilePath(ctx, name), image);
    if (found == StoredImage::Failed) storeFailed(ctx, *store, kCannotRead);
    if (found != StoredImage::Found || readSessionImage(ctx, image, saved, kAppKey) != SessionRead::Loaded)
      abortRequest(ctx, kCannotRead);
  } else {
    FileDescriptor file(open(sessionFilePath(ctx, name), O_RDONLY | O_CLOEXEC));
    if (!file || readSessionFile(ctx, file.get(), saved, kAppKey) != SessionRead::Loaded) abortRequest(ctx, kCannotRead);
  }
  Value copy = copyValue(ctx, saved);
  releaseValue(ctx, ff);
  ff = copy;
}
