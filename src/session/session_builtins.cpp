// The session functions of pages: _sessioniOpen, _sessioniRead,
// _sessioniClose, _sessioniAbort, _sessioniCreate and _sessioniDelete (each
// also without its underscore), and _sessionsetthis.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "core/context.h"
#include "core/pool.h"
#include "core/posix_file.h"
#include "interp/frame.h"
#include "session/session_backend.h"
#include "session/session_builtins.h"
#include "session/session_file.h"
#include "session/session_store.h"

namespace {

constexpr char kNameNotString[] = "Sessionfilename must be a String";
constexpr char kKeyNotString[] = "Sessionappkey must be a String";
constexpr char kDirNotString[] = "session dir must be a String";
constexpr char kPatternNotString[] = "session file pattern must be a String";
constexpr char kHoursNotInteger[] =
    "hours that must have been passed since last write access to session file must be an Integer";

std::string_view textArgument(RequestContext &ctx, StackSlot *args, int index, const char *refusal) {
  if (args[index].value.type != ValueType::String) builtinError(ctx, refusal);
  return bytesOf(args[index].value);
}

const char *poolText(RequestContext &ctx, std::string_view text) {
  char *copy = static_cast<char *>(poolAlloc(ctx, text.size() + 1));
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  return copy;
}

void finish(RequestContext &ctx, int count, StackSlot *args, const Value &result) {
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

using SessionReader = bool (*)(RequestContext &ctx, const char *path, Value &scope, std::string_view appKey);

// Opens or reads the session `name`; a profiled request notes its time and
// how long it waited for the session's lock.
bool sessionBy(SessionReader reader, RequestContext &ctx, std::string_view name, std::string_view key) {
  Profile *p = ctx.profile.get();
  if (!p) return reader(ctx, sessionFilePath(ctx, name), interpState(ctx).sessionScope, key);
  std::uint64_t start = profileClock();
  p->lockWaitNs = 0;
  bool loaded = reader(ctx, sessionFilePath(ctx, name), interpState(ctx).sessionScope, key);
  p->sessions.push_back({std::string(name), profileClock() - start, p->lockWaitNs});
  return loaded;
}

// _sessioniOpen(name, appkey): the file stays open and locked until the end
// of the request, also when it holds no session.
void builtinSessionOpen(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view name = textArgument(ctx, args, 0, kNameNotString);
  std::string_view key = textArgument(ctx, args, 1, kKeyNotString);
  finish(ctx, count, args, booleanValue(sessionBy(openSession, ctx, name, key)));
}

// _sessioniRead(name, appkey): open, lock, read, unlock, close.
void builtinSessionRead(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view name = textArgument(ctx, args, 0, kNameNotString);
  std::string_view key = textArgument(ctx, args, 1, kKeyNotString);
  finish(ctx, count, args, booleanValue(sessionBy(readSession, ctx, name, key)));
}

// _sessioniClose(appkey): the open file is rewritten at the end of the request.
void builtinSessionClose(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view key = textArgument(ctx, args, 0, kKeyNotString);
  SessionState &state = *ctx.session;
  bool open = sessionOpen(ctx);
  if (open) {
    state.writeBack = true;
    state.appKey = poolText(ctx, key);
  }
  finish(ctx, count, args, booleanValue(open));
}

void builtinSessionAbort(RequestContext &ctx, int count, StackSlot *args) {
  closeSession(ctx);
  finish(ctx, count, args, booleanValue(true));
}

// _sessioniCreate(name, appkey): only noted; the file is written at the end
// of a request that ends normally.
void builtinSessionCreate(RequestContext &ctx, int count, StackSlot *args) {
  std::string_view name = textArgument(ctx, args, 0, kNameNotString);
  std::string_view key = textArgument(ctx, args, 1, kKeyNotString);
  SessionState &state = *ctx.session;
  state.createPending = true;
  state.createName = poolText(ctx, name);
  state.appKey = poolText(ctx, key);
  finish(ctx, count, args, booleanValue(true));
}

// The age of a file in the units of the deletion rule: the differences of
// the calendar fields, each scaled by one more than its field's range, so
// that an hour counts 61 units and a day 25 hours.
long long ageUnits(time_t now, time_t written) {
  struct tm a {}, b {};
  gmtime_r(&now, &a);
  gmtime_r(&written, &b);
  long long age = a.tm_year - b.tm_year;
  age = age * 13 + (a.tm_mon - b.tm_mon);
  age = age * 32 + (a.tm_mday - b.tm_mday);
  age = age * 25 + (a.tm_hour - b.tm_hour);
  return age * 61 + (a.tm_min - b.tm_min);
}

// Deletes the files of `dir` matching `pattern` that were last written at
// least `hours` ago; the number deleted, or the negated error code when the
// directory cannot be listed.
std::int32_t deleteOldFiles(const std::string &dir, const char *pattern, std::int32_t hours) {
  DIR *listing = opendir(dir.c_str());
  if (!listing) return errno == ENOENT ? 0 : -errno;
  std::int32_t deleted = 0;
  time_t now = std::time(nullptr);
  while (dirent *entry = readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || fnmatch(pattern, entry->d_name, 0) != 0) continue;
    std::string path = dir + "/" + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (ageUnits(now, st.st_mtime) >= 61LL * hours && ::unlink(path.c_str()) == 0) ++deleted;
  }
  closedir(listing);
  return deleted;
}

// _sessioniDelete(dir, pattern, hours)
void builtinSessionDelete(RequestContext &ctx, int count, StackSlot *args) {
  refuseInSecureMode(ctx);
  std::string dir(textArgument(ctx, args, 0, kDirNotString));
  std::string pattern(textArgument(ctx, args, 1, kPatternNotString));
  if (args[2].value.type != ValueType::Integer) builtinError(ctx, kHoursNotInteger);
  std::int32_t hours = args[2].value.integer;
  std::int32_t deleted = 0;
  if (const SessionBackend *store = sessionBackend(ctx)) {
    // The records of the files that `dir` would hold.
    std::string prefix = dir.ends_with('/') ? dir : dir + "/";
    deleted = store->deleteWhere(ctx, prefix, [&](std::string_view rest, std::int64_t written, std::int64_t now) {
      return rest.find('/') == std::string_view::npos && fnmatch(pattern.c_str(), std::string(rest).c_str(), 0) == 0 &&
             ageUnits(now, written) >= 61LL * hours;
    });
    if (deleted < 0) sessionStoreFailed(ctx, *store);
  } else {
    deleted = deleteOldFiles(dir, pattern.c_str(), hours);
  }
  finish(ctx, count, args, integerValue(deleted));
}

// _sessionsetthis(t): t becomes the page object, the object of the page's
// own frame as well.
void builtinSessionSetThis(RequestContext &ctx, int count, StackSlot *args) {
  const Value &object = argument(ctx, args, 0, ValueType::Tuple);
  InterpState &state = interpState(ctx);
  Value page = shareValue(ctx, object), self = shareValue(ctx, object);
  releaseValue(ctx, state.pageScope);
  state.pageScope = page;
  releaseValue(ctx, state.pageFrame.thisObject);
  state.pageFrame.thisObject = self;
  finish(ctx, count, args, nullValue());
}

} // namespace

extern const BuiltinEntry kSessionBuiltins[] = {
    {"_sessioniOpen", builtinSessionOpen, 2, 2, ""},     {"sessioniOpen", builtinSessionOpen, 2, 2, ""},
    {"_sessioniRead", builtinSessionRead, 2, 2, ""},     {"sessioniRead", builtinSessionRead, 2, 2, ""},
    {"_sessioniClose", builtinSessionClose, 1, 1, ""},   {"sessioniClose", builtinSessionClose, 1, 1, ""},
    {"_sessioniAbort", builtinSessionAbort, 0, 0, ""},   {"sessioniAbort", builtinSessionAbort, 0, 0, ""},
    {"_sessioniCreate", builtinSessionCreate, 2, 2, ""}, {"sessioniCreate", builtinSessionCreate, 2, 2, ""},
    {"_sessioniDelete", builtinSessionDelete, 3, 3, ""}, {"sessioniDelete", builtinSessionDelete, 3, 3, ""},
    {"", nullptr, 0, 0, nullptr},
};

extern const BuiltinEntry kSessionObjectBuiltins[] = {
    {"_sessionsetthis", builtinSessionSetThis, 1, 1, ""},
    {"", nullptr, 0, 0, nullptr},
};
