#include "session/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/general.h"
#include "core/pool.h"
#include "core/posix_file.h"
#include "core/runtime_error.h"
#include "interp/frame.h"
#include "session/session_backend.h"
#include "session/session_classes.h"
#include "session/session_file.h"
#include "session/session_format.h"

void createSessionState(RequestContext &ctx) {
  SessionState *state = poolNew<SessionState>(ctx);
  *state = SessionState{};
  state->file = -1;
  state->lockRetryMilliseconds = kLockRetryMilliseconds;
  installDefaultSessionClasses(*state);
  ctx.session = state;
}

namespace {

struct InstalledBackend {
  bool installed = false;
  SessionBackend backend{};
};

InstalledBackend &installedBackend() {
  static InstalledBackend kept;
  return kept;
}

// Another request kept the lock for the whole wait: the client is asked to
// come back later, and the request ends with the lock's text.
[[noreturn]] void lockKeptTooLong(RequestContext &ctx, const char *what) {
  char text[sizeof kLockStillLocked + 8];
  std::snprintf(text, sizeof text, kLockStillLocked, what);
  transientFailure(ctx, text);
}

// Found: true; missing: false; a lock kept too long or a store that fails
// end the request as a file would.
bool found(RequestContext &ctx, const SessionBackend &store, StoredImage result) {
  switch (result) {
  case StoredImage::Found:
    return true;
  case StoredImage::Missing:
    return false;
  case StoredImage::StillLocked:
    lockKeptTooLong(ctx, "lock");
  case StoredImage::Failed:
    break;
  }
  sessionStoreFailed(ctx, store);
}

} // namespace

void installSessionBackend(const SessionBackend &backend) {
  installedBackend() = {true, backend};
}

void sessionStoreFailed(RequestContext &ctx, const SessionBackend &store) {
  runtimeErrorWithName(ctx, kSessionStoreFailed, store.errorText(ctx));
}

const SessionBackend *sessionBackend(RequestContext &ctx) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  std::string_view store = config ? config->text(Option::Sessionstore).value_or("") : "";
  if (store.empty() || equalsIgnoringCase(store, "file")) return nullptr;
  InstalledBackend &installed = installedBackend();
  if (equalsIgnoringCase(store, "odbc") && installed.installed) return &installed.backend;
  runtimeErrorWithName(ctx, kUnknownSessionStore, std::string(store).c_str());
}

void releaseSessionState(RequestContext &ctx) {
  SessionState *state = ctx.session;
  if (!state) return;
  // Closing the descriptor gives the lock back as well.
  if (state->file >= 0) ::close(state->file);
  if (state->stored) installedBackend().backend.release(ctx);
  ctx.session = nullptr;
}

unsigned lockWaitMilliseconds(const RequestContext &ctx) {
  return (kLockAttempts - 1) * ctx.session->lockRetryMilliseconds;
}

namespace {

std::string_view sessionDirectory(const RequestContext &ctx) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  return config ? config->text(Option::Sessiondir).value_or("") : "";
}

} // namespace

const char *sessionFilePath(RequestContext &ctx, std::string_view name) {
  std::string_view dir = sessionDirectory(ctx);
  if (dir.size() + name.size() > kSessionPathLimit) runtimeError(ctx, kSessionNameTooLong);
  if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (!name.empty() && name.front() == '/') runtimeError(ctx, kSessionNameAbsolute);
  if (name.find("..") != std::string_view::npos) runtimeError(ctx, kSessionNameDotDot);
  char *path = ctx.session->path;
  std::memcpy(path, dir.data(), dir.size());
  path[dir.size()] = '/';
  std::memcpy(path + dir.size() + 1, name.data(), name.size());
  path[dir.size() + 1 + name.size()] = '\0';
  return path;
}

namespace {

enum class LockOutcome { Done, Busy, Failed };

LockOutcome tryLock(int fd, short type, int &error) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = kSessionHeaderSize;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockOutcome::Done;
  error = errno;
  if (error == EAGAIN || error == EACCES || error == EINTR) return LockOutcome::Busy;
  return LockOutcome::Failed;
}

void sleepMilliseconds(unsigned ms) {
  struct timespec pause {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

long long monotonicMilliseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

[[noreturn]] void lockFailed(RequestContext &ctx, const char *what, int error) {
  if (error == EBADF) abortRequest(ctx, kLockBadHandle, what);
  if (error == EINVAL) abortRequest(ctx, kLockBadArgument, what);
  abortRequest(ctx, kLockUnknownError, what, error);
}

// Ten attempts one second apart: a second request for the same session waits
// until the first has finished with it. Within each second the lock is
// looked at every few milliseconds, so a waiter takes it as soon as it comes
// free; the request still fails only after the same time in all.
constexpr unsigned kLockPollMilliseconds = 5;

void setLock(RequestContext &ctx, int fd, short type, const char *what) {
  const long long deadline = monotonicMilliseconds() + lockWaitMilliseconds(ctx);
  int error = 0;
  for (;;) {
    switch (tryLock(fd, type, error)) {
    case LockOutcome::Done:
      return;
    case LockOutcome::Failed:
      lockFailed(ctx, what, error);
    case LockOutcome::Busy:
      break;
    }
    long long left = deadline - monotonicMilliseconds();
    if (left <= 0) lockKeptTooLong(ctx, what);
    sleepMilliseconds(static_cast<unsigned>(std::min<long long>(left, kLockPollMilliseconds)));
  }
}

} // namespace

void lockSessionFile(RequestContext &ctx, int fd) {
  std::uint64_t start = ctx.profile ? profileClock() : 0;
  setLock(ctx, fd, F_WRLCK, "lock");
  if (ctx.profile) ctx.profile->lockWaitNs += profileClock() - start;
}
void unlockSessionFile(RequestContext &ctx, int fd) { setLock(ctx, fd, F_UNLCK, "unlock"); }

int openExistingSessionFile(const char *path) {
  // Non-blocking, so that a FIFO under the name cannot hold the request.
  FileDescriptor file(::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  fcntl(file.get(), F_SETFL, fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file.release();
}

bool openSessionFile(RequestContext &ctx, const char *path) {
  closeSession(ctx);
  int fd = openExistingSessionFile(path);
  if (fd < 0) return false;
  // Kept from here on: the state record closes it, also when locking aborts.
  SessionState &state = *ctx.session;
  state.file = fd;
  state.filePath = poolStrdup(ctx, path);
  lockSessionFile(ctx, state.file);
  state.locked = true;
  return true;
}

bool openSession(RequestContext &ctx, const char *path, Value &scope, std::string_view appKey) {
  const SessionBackend *store = sessionBackend(ctx);
  if (!store) return openSessionFile(ctx, path) && readSessionFile(ctx, ctx.session->file, scope, appKey) == SessionRead::Loaded;
  closeSession(ctx);
  std::vector<std::uint8_t> image;
  // The store waits for the record's lock within the call.
  std::uint64_t start = ctx.profile ? profileClock() : 0;
  StoredImage outcome = store->openLocked(ctx, path, lockWaitMilliseconds(ctx), image);
  if (ctx.profile) ctx.profile->lockWaitNs += profileClock() - start;
  if (!found(ctx, *store, outcome)) return false;
  SessionState &state = *ctx.session;
  state.stored = true;
  state.filePath = poolStrdup(ctx, path);
  return readSessionImage(ctx, image, scope, appKey) == SessionRead::Loaded;
}

bool readSession(RequestContext &ctx, const char *path, Value &scope, std::string_view appKey) {
  if (const SessionBackend *store = sessionBackend(ctx)) {
    std::vector<std::uint8_t> image;
    return found(ctx, *store, store->read(ctx, path, lockWaitMilliseconds(ctx), image)) &&
           readSessionImage(ctx, image, scope, appKey) == SessionRead::Loaded;
  }
  FileDescriptor file(openExistingSessionFile(path));
  if (!file) return false;
  lockSessionFile(ctx, file.get());
  bool loaded = readSessionFile(ctx, file.get(), scope, appKey) == SessionRead::Loaded;
  unlockSessionFile(ctx, file.get());
  return loaded;
}

bool sessionOpen(const RequestContext &ctx) { return ctx.session->file >= 0 || ctx.session->stored; }

void closeSession(RequestContext &ctx) {
  SessionState &state = *ctx.session;
  if (state.stored) {
    state.stored = false;
    state.writeBack = false;
    installedBackend().backend.release(ctx);
  }
  if (state.file < 0) return;
  // The state forgets the file first and the guard closes it on every way
  // out: an unlock failure aborts, and the abort must not find it again.
  FileDescriptor file(state.file);
  bool locked = state.locked;
  state.file = -1;
  state.locked = false;
  state.writeBack = false;
  if (locked) unlockSessionFile(ctx, file.get());
}

namespace {

constexpr char kCannotWrite[] = "session file cannot be written";
constexpr char kWriteFailed[] = "session file cannot be written; session file has been deleted";

// Writes the session variables over the file from its start and cuts what an
// older, longer image left behind; false when any of it failed.
bool writeSessionVariables(RequestContext &ctx, int fd, std::string_view appKey) {
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  if (!writeSessionFile(ctx, fd, interpState(ctx).sessionScope, appKey)) return false;
  off_t end = lseek(fd, 0, SEEK_CUR);
  return end >= 0 && ftruncate(fd, end) == 0;
}

// A file that was not written whole is deleted: a later read must never
// meet half an image.
void writeLocked(RequestContext &ctx, FileDescriptor &file, const char *path, std::string_view appKey) {
  bool written = writeSessionVariables(ctx, file.get(), appKey);
  unlockSessionFile(ctx, file.get());
  if (!file.close() || !written) {
    ::unlink(path);
    runtimeError(ctx, kWriteFailed);
  }
}

// The session variables as an image; an empty one when they cannot be
// formed (the store then deletes the record, as a file that could not be
// written is deleted).
std::vector<std::uint8_t> sessionImage(RequestContext &ctx, std::string_view appKey, bool &formed) {
  std::vector<std::uint8_t> image;
  formed = formSessionImage(ctx, interpState(ctx).sessionScope, appKey, image);
  if (!formed) image.clear();
  return image;
}

void finishStoredSession(RequestContext &ctx, const SessionBackend &store) {
  SessionState &state = *ctx.session;
  const char *appKey = state.appKey ? state.appKey : "";
  bool formed = false;
  if (state.stored && state.writeBack) {
    state.stored = false;
    state.writeBack = false;
    std::vector<std::uint8_t> image = sessionImage(ctx, appKey, formed);
    if (store.writeBack(ctx, image) != StoredImage::Found) sessionStoreFailed(ctx, store);
    if (!formed) runtimeError(ctx, kWriteFailed);
  } else {
    closeSession(ctx);
  }
  if (!state.createPending) return;
  state.createPending = false;
  const char *path = sessionFilePath(ctx, state.createName ? state.createName : "");
  std::vector<std::uint8_t> image = sessionImage(ctx, appKey, formed);
  found(ctx, store, store.create(ctx, path, lockWaitMilliseconds(ctx), image));
  if (!formed) runtimeError(ctx, kWriteFailed);
}

} // namespace

void finishSession(RequestContext &ctx) {
  SessionState &state = *ctx.session;
  if (state.stored || (state.file < 0 && state.createPending)) {
    if (const SessionBackend *store = state.stored ? &installedBackend().backend : sessionBackend(ctx)) {
      finishStoredSession(ctx, *store);
      return;
    }
  }
  if (state.file >= 0 && state.writeBack) {
    // The state forgets the file first: an error on the way must not find it again.
    FileDescriptor file(state.file);
    state.file = -1;
    state.locked = false;
    state.writeBack = false;
    writeLocked(ctx, file, state.filePath, state.appKey ? state.appKey : "");
  } else {
    closeSession(ctx);
  }
  if (!state.createPending) return;
  state.createPending = false;
  const char *path = sessionFilePath(ctx, state.createName ? state.createName : "");
  // Emptied only once locked: a request still reading the old file keeps it whole.
  FileDescriptor file(::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
  struct stat st;
  if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) runtimeError(ctx, kCannotWrite);
  fcntl(file.get(), F_SETFL, fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  lockSessionFile(ctx, file.get());
  writeLocked(ctx, file, path, state.appKey ? state.appKey : "");
}
