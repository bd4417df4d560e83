#include "server/saved_form.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "core/abort.h"
#include "core/context.h"
#include "core/environment.h"
#include "core/posix_file.h"
#include "core/system_random.h"
#include "core/tickets.h"
#include "session/session_backend.h"
#include "session/session_file.h"
#include "session/session_store.h"

namespace {

constexpr char kCannotWrite[] = "ff file cannot be written";
constexpr char kCannotRead[] = "ff file cannot be read";
constexpr char kNotFound[] = "ff file not found (replayed already, too old, or posted by another client or to "
                             "another page): the page runs without it";
constexpr std::string_view kPrefix = "ff_";
constexpr char kAppKey[] = "ff";
// The follow-up request comes at once; input nobody came for goes.
constexpr std::int64_t kLifetimeSeconds = 5 * 60;
// Of the digest a saved input is named by.
constexpr std::size_t kDigestBytes = 16;

// The names are the only thing that leads to a client's form input: they
// must not be guessable, so the draws come from the system's random source.
std::uint32_t randomNumber(RequestContext &ctx) {
  std::uint32_t number = 0;
  if (!systemRandomBytes({reinterpret_cast<unsigned char *>(&number), sizeof number})) abortRequest(ctx, kCannotWrite);
  return number;
}

bool isSavedFormName(std::string_view name) {
  // Three draws of at most ten digits after the prefix make at most 33 characters, so 40 is
  // enough; the digits-only rule below keeps "/" and "." out of the path.
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() || name.size() > 40) return false;
  for (char c : name.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

std::string newSavedFormName(RequestContext &ctx) {
  std::string name(kPrefix);
  for (int i = 0; i < 3; ++i) name += std::to_string(randomNumber(ctx));
  return name;
}

// The path the input of `name` is saved under: a digest of the name, the
// client's address and the page's URL. Another client, or the same name on
// another page, looks for another path and finds nothing; and the names in
// the session directory, which any local user may list, lead nowhere.
std::string savedFormPath(RequestContext &ctx, std::string_view name) {
  constexpr std::string_view kSeparator("\0", 1);
  Sha256Digest digest = sha256Of({name, kSeparator, ctx.env->clientAddress, kSeparator, ctx.env->urlPath});
  std::string hashed = std::string(kPrefix) + hexText(std::span(digest).first(kDigestBytes));
  return sessionFilePath(ctx, hashed);
}

// What follows "ff_" in the name of saved input: the digest's 32
// hexadecimal digits, or the decimal digits earlier versions named it by.
bool isSavedFormRecord(std::string_view rest) {
  auto digits = [&](std::string_view set) { return !rest.empty() && rest.find_first_not_of(set) == rest.npos; };
  return digits("0123456789") || (rest.size() == 2 * kDigestBytes && digits("0123456789abcdef"));
}

bool tooOld(std::int64_t written, std::int64_t now) { return now - written >= kLifetimeSeconds; }

// The session store's failure goes to the log; the request ends as it would
// with files.
[[noreturn]] void storeFailed(RequestContext &ctx, const SessionBackend &store, const char *text) {
  writeErrorLog(ctx, std::string(kSessionStoreFailed) + ": " + store.errorText(ctx));
  abortRequest(ctx, text);
}

// Removes the saved input nobody came for in time.
void removeOldSavedForms(RequestContext &ctx, const SessionBackend *store, const char *failure) {
  std::string prefix = sessionFilePath(ctx, kPrefix);
  if (store) {
    auto due = [](std::string_view rest, std::int64_t written, std::int64_t now) {
      return isSavedFormRecord(rest) && tooOld(written, now);
    };
    if (store->deleteWhere(ctx, prefix, due) < 0) storeFailed(ctx, *store, failure);
    return;
  }
  std::string dir = prefix.substr(0, prefix.size() - kPrefix.size());
  DIR *listing = opendir(dir.c_str());
  if (!listing) return;
  std::int64_t now = std::time(nullptr);
  while (dirent *entry = readdir(listing)) {
    std::string_view file = entry->d_name;
    if (!file.starts_with(kPrefix) || !isSavedFormRecord(file.substr(kPrefix.size()))) continue;
    std::string path = dir + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && tooOld(st.st_mtime, now)) unlink(path.c_str());
  }
  closedir(listing);
}

std::string saveToStore(RequestContext &ctx, const SessionBackend &store, const Value &ff) {
  std::vector<std::uint8_t> image;
  if (!formSessionImage(ctx, ff, kAppKey, image)) abortRequest(ctx, kCannotWrite);
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string name = newSavedFormName(ctx);
    switch (store.add(ctx, savedFormPath(ctx, name), image)) {
    case StoredImage::Found: return name;
    case StoredImage::Failed: storeFailed(ctx, store, kCannotWrite);
    default: break; // taken already
    }
  }
  abortRequest(ctx, kCannotWrite);
}

std::string saveToFile(RequestContext &ctx, const Value &ff) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string name = newSavedFormName(ctx);
    std::string path = savedFormPath(ctx, name);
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

// Takes the saved input of `name` out of the store: of two requests for
// it, one gets it. False when there is none.
bool takeFromStore(RequestContext &ctx, const SessionBackend &store, std::string_view name, Value &saved) {
  std::vector<std::uint8_t> image;
  StoredImage found = store.take(ctx, savedFormPath(ctx, name), image);
  if (found == StoredImage::Failed) storeFailed(ctx, store, kCannotRead);
  if (found != StoredImage::Found) return false;
  if (readSessionImage(ctx, image, saved, kAppKey) != SessionRead::Loaded) abortRequest(ctx, kCannotRead);
  return true;
}

// The same for a file: the request whose unlink removes it has it.
bool takeFromFile(RequestContext &ctx, std::string_view name, Value &saved) {
  std::string path = savedFormPath(ctx, name);
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file && errno == ENOENT) return false;
  if (!file) abortRequest(ctx, kCannotRead);
  if (unlink(path.c_str()) != 0) return false;
  if (readSessionFile(ctx, file.get(), saved, kAppKey) != SessionRead::Loaded) abortRequest(ctx, kCannotRead);
  return true;
}

} // namespace

std::string saveFormInput(RequestContext &ctx, const Value &ff) {
  const SessionBackend *store = sessionBackend(ctx);
  removeOldSavedForms(ctx, store, kCannotWrite);
  return store ? saveToStore(ctx, *store, ff) : saveToFile(ctx, ff);
}

void restoreFormInput(RequestContext &ctx, std::string_view name, Value &ff) {
  if (!isSavedFormName(name)) abortRequest(ctx, kCannotRead);
  const SessionBackend *store = sessionBackend(ctx);
  removeOldSavedForms(ctx, store, kCannotRead);
  Value saved = nullValue();
  if (!(store ? takeFromStore(ctx, *store, name, saved) : takeFromFile(ctx, name, saved))) {
    writeErrorLog(ctx, kNotFound);
    return;
  }
  Value copy = copyValue(ctx, saved);
  releaseValue(ctx, ff);
  ff = copy;
}
