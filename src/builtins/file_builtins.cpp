// Files and directories: copyfile, movefile, deletefile, mkdir, utime, stat,
// directory and readFileLines. Every one of them is refused in secure mode
// before it looks at its arguments; a path must be a String.
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "builtins/file_operations.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/idents.h"
#include "core/pool.h"

namespace {

constexpr char kSymbolicLinksNotAllowed[] = "Symbolic Links not allowed.";
constexpr std::int32_t kLinesCapacity = 500;
constexpr std::int32_t kDefaultMaxLines = 999999999;

// The path in argument `index`; none when it cannot name a file.
std::optional<std::string> pathArgument(RequestContext &ctx, StackSlot *args, int index) {
  return systemPath(bytesOf(argument(ctx, args, index, ValueType::String)));
}

void finish(RequestContext &ctx, int count, StackSlot *args, const Value &result) {
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

int deletePath(const std::string &path) { return std::remove(path.c_str()) == 0 ? 0 : -1; }
int makeDirectory(const std::string &path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : -1; }
int touchPath(const std::string &path) { return ::utime(path.c_str(), nullptr) == 0 ? 0 : -1; }

// deletefile(path), mkdir(path), utime(path): Integer 0, or -1 on failure.
template <int (*operation)(const std::string &)> void onePathBuiltin(RequestContext &ctx, int count, StackSlot *args) {
  refuseInSecureMode(ctx);
  std::optional<std::string> path = pathArgument(ctx, args, 0);
  finish(ctx, count, args, integerValue(path ? operation(*path) : -1));
}

// copyfile(from, to), movefile(from, to): Integer 0, or -1 on failure.
template <int (*operation)(const std::string &, const std::string &)>
void twoPathBuiltin(RequestContext &ctx, int count, StackSlot *args) {
  refuseInSecureMode(ctx);
  std::optional<std::string> from = pathArgument(ctx, args, 0);
  std::optional<std::string> to = pathArgument(ctx, args, 1);
  finish(ctx, count, args, integerValue(from && to ? operation(*from, *to) : -1));
}

// A number of the system: an Integer when it fits, else a Real (sizes of
// files beyond 2 GB, 64-bit device and inode numbers).
Value numberValue(long long n) {
  if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
    return integerValue(static_cast<std::int32_t>(n));
  return realValue(static_cast<double>(n));
}

Value statTuple(RequestContext &ctx, const struct stat &info) {
  const std::pair<const char *, long long> fields[] = {
      {"dev", static_cast<long long>(info.st_dev)},     {"ino", static_cast<long long>(info.st_ino)},
      {"mode", info.st_mode},                           {"nlink", static_cast<long long>(info.st_nlink)},
      {"uid", info.st_uid},                             {"gid", info.st_gid},
      {"rdev", static_cast<long long>(info.st_rdev)},   {"size", info.st_size},
      {"atime", info.st_atime},                         {"mtime", info.st_mtime},
      {"ctime", info.st_ctime},
  };
  Value result;
  Tuple *t = newTupleValue(ctx, result, static_cast<std::int32_t>(std::size(fields)));
  for (const auto &[name, number] : fields) appendField(ctx, t, internIdent(ctx, name))->value = numberValue(number);
  result.flags = kTemporary;
  return result;
}

// stat(path): the fields of the system's stat, or Null when there is no
// such file.
void builtinStat(RequestContext &ctx, int count, StackSlot *args) {
  refuseInSecureMode(ctx);
  std::optional<std::string> path = pathArgument(ctx, args, 0);
  struct stat info;
  bool found = path && ::stat(path->c_str(), &info) == 0;
  finish(ctx, count, args, found ? statTuple(ctx, info) : nullValue());
}

struct DirectoryFlags {
  bool withoutDots = false;     // B
  bool onlyDirectories = false; // D
};

DirectoryFlags directoryFlags(RequestContext &ctx, int count, StackSlot *args) {
  DirectoryFlags flags;
  if (count < 2) return flags;
  std::string_view text = bytesOf(argument(ctx, args, 1, ValueType::String));
  flags.withoutDots = text.find('B') != std::string_view::npos;
  flags.onlyDirectories = text.find('D') != std::string_view::npos;
  return flags;
}

bool isDots(std::string_view name) { return name == "." || name == ".."; }

// directory(dir [, flags]): one field per entry, named by it, holding "D"
// for a directory and "" for anything else; Null when dir cannot be listed.
void builtinDirectory(RequestContext &ctx, int count, StackSlot *args) {
  refuseInSecureMode(ctx);
  std::optional<std::string> dir = pathArgument(ctx, args, 0);
  DirectoryFlags flags = directoryFlags(ctx, count, args);
  auto entries = dir ? listDirectory(*dir) : std::nullopt;
  if (!entries || entries->empty()) return finish(ctx, count, args, nullValue());
  Value result;
  Tuple *t = newTupleValue(ctx, result, static_cast<std::int32_t>(entries->size()));
  for (const DirectoryEntry &entry : *entries) {
    if (flags.withoutDots && isDots(entry.name)) continue;
    if (flags.onlyDirectories && !entry.directory) continue;
    Value &value = appendField(ctx, t, internIdent(ctx, entry.name))->value;
    if (entry.directory) {
      StringRef d = dupString(ctx, "D", 1);
      value = stringValue(d.bytes, d.length);
    } else {
      value = stringValue(nullptr, 0);
    }
  }
  result.flags = kTemporary;
  finish(ctx, count, args, result);
}

// readFileLines(path [, skip [, max]]): the lines as unnamed Strings, or the
// system's text for the error when the file cannot be read.
void builtinReadFileLines(RequestContext &ctx, int count, StackSlot *args) {
  refuseInSecureMode(ctx);
  std::optional<std::string> path = pathArgument(ctx, args, 0);
  std::int32_t skip = integerArgument(ctx, count, args, 1, 0);
  std::int32_t max = integerArgument(ctx, count, args, 2, kDefaultMaxLines);
  if (path && !linksAllowed(ctx) && leadsThroughSymlink(*path)) builtinError(ctx, kSymbolicLinksNotAllowed);
  if (!path) return finish(ctx, count, args, newStringResult(ctx, std::strerror(EINVAL)));

  Value lines;
  Tuple *t = newTupleValue(ctx, lines, kLinesCapacity);
  std::optional<int> error = readLines(*path, skip, max, [&](std::string_view line) {
    if (line.size() > kMaxStringLength) memoryLimitExceeded(ctx);
    StringRef s = dupString(ctx, line.data(), static_cast<std::uint32_t>(line.size()));
    appendField(ctx, t, kNoIdent)->value = stringValue(s.bytes, s.length);
  });
  if (error) {
    releaseValue(ctx, lines);
    const char *text = std::strerror(*error);
    return finish(ctx, count, args, text ? newStringResult(ctx, text) : nullValue());
  }
  lines.flags = kTemporary;
  finish(ctx, count, args, lines);
}

} // namespace

extern const BuiltinEntry kFileBuiltins[] = {
    {"copyfile", twoPathBuiltin<copyFile>, 2, 2, ""},
    {"movefile", twoPathBuiltin<moveFile>, 2, 2, ""},
    {"deletefile", onePathBuiltin<deletePath>, 1, 1, ""},
    {"mkdir", onePathBuiltin<makeDirectory>, 1, 1, ""},
    {"stat", builtinStat, 1, 1, ""},
    {"utime", onePathBuiltin<touchPath>, 1, 1, ""},
    {"directory", builtinDirectory, 1, 2, ""},
    {"readFileLines", builtinReadFileLines, 1, 3, ""},
    {"", nullptr, 0, 0, nullptr},
};
