#include "server/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "core/file_cache.h"
#include "core/posix_file.h"
#include "server/content_types.h"

namespace {

constexpr size_t kFileBlock = 8096;
// Files up to this size are answered from memory while they stay unchanged.
constexpr std::uint64_t kCachedStaticSize = 1 << 20;

std::optional<off_t> parseOffset(std::string_view text) {
  off_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The file's bytes from `first` to `last`: from memory when the file cache
// holds them, else read in blocks from `fd`, stopping at the size the file
// had when it was opened.
void copyFileRange(RequestContext &ctx, const std::string *bytes, int fd, ByteRange range) {
  if (bytes) {
    if (range.last >= range.first)
      sinkWrite(ctx, std::string_view(*bytes).substr(range.first, range.last - range.first + 1));
    return;
  }
  if (range.first != 0 && lseek(fd, range.first, SEEK_SET) != range.first) return;
  char block[kFileBlock];
  for (off_t left = range.last - range.first + 1; left > 0;) {
    ssize_t n = read(fd, block, left < static_cast<off_t>(sizeof block) ? left : sizeof block);
    if (n <= 0) break;
    sinkWrite(ctx, std::string_view(block, n));
    left -= n;
  }
}

// The bytes of the range after the head. A front end that sends files
// itself takes a part longer than what still fits beside the head in the
// client buffer, and reads it as its client takes it: a client that reads
// slowly or never keeps the file on disk, not in memory.
void sendFileRange(RequestContext &ctx, CachedFileBytes &cached, FileDescriptor &file, ByteRange range) {
  Environment &env = *ctx.env;
  off_t length = range.last - range.first + 1;
  if (!env.sendFile || length <= static_cast<off_t>(kClientBufferSize - env.clientBufferUsed)) {
    copyFileRange(ctx, cached.bytes.get(), file.get(), range);
    return;
  }
  flushClient(ctx);
  env.sendFile(env, FilePart{std::move(cached.bytes), std::move(file), range.first, length});
}

bool notModifiedSince(RequestContext &ctx, time_t modified) {
  std::optional<std::string_view> since = requestHeader(ctx, "If-Modified-Since");
  std::optional<time_t> cached = since ? parseHttpDate(*since) : std::nullopt;
  return cached && modified <= *cached;
}

// The Range header counts unless an If-Range names another version of the
// file than the one this answer would send.
RangeRequest requestedRange(RequestContext &ctx, off_t size, const std::string &lastModified) {
  std::optional<std::string_view> range = requestHeader(ctx, "Range");
  std::optional<std::string_view> ifRange = requestHeader(ctx, "If-Range");
  if (!range || (ifRange && *ifRange != lastModified)) return {RangeRequest::Kind::WholeFile, {0, size - 1}};
  return parseRange(*range, size);
}

} // namespace

RangeRequest parseRange(std::string_view header, off_t size) {
  const RangeRequest whole{RangeRequest::Kind::WholeFile, {0, size - 1}};
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit) || header.find(',') != std::string_view::npos) return whole;
  std::string_view spec = header.substr(kUnit.size());
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view firstText = spec.substr(0, dash), lastText = spec.substr(dash + 1);
  if (firstText.empty()) {
    // "-n": the last n bytes.
    std::optional<off_t> suffix = parseOffset(lastText);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {RangeRequest::Kind::Unsatisfiable, {}};
    return {RangeRequest::Kind::Part, {*suffix >= size ? 0 : size - *suffix, size - 1}};
  }
  // "a-b" or "a-": from byte a to b or to the end.
  std::optional<off_t> first = parseOffset(firstText);
  std::optional<off_t> last = lastText.empty() ? first : parseOffset(lastText);
  if (!first || !last || *last < *first) return whole;
  if (*first >= size) return {RangeRequest::Kind::Unsatisfiable, {}};
  if (lastText.empty() || *last >= size) last = size - 1;
  return {RangeRequest::Kind::Part, {*first, *last}};
}

std::optional<time_t> parseHttpDate(std::string_view text) {
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string copy(text);
  char day[4], month[4], zone[4];
  // "Sun, 06 Nov 1994 08:49:37 GMT", the one form browsers send.
  struct tm utc {};
  int consumed = 0;
  if (std::sscanf(copy.c_str(), "%3[A-Za-z], %2d %3s %4d %2d:%2d:%2d %3s%n", day, &utc.tm_mday, month, &utc.tm_year,
                  &utc.tm_hour, &utc.tm_min, &utc.tm_sec, zone, &consumed) != 8 ||
      static_cast<size_t>(consumed) != copy.size() || std::strcmp(zone, "GMT") != 0)
    return std::nullopt;
  utc.tm_mon = -1;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(month, kMonths[i]) == 0) utc.tm_mon = i;
  if (utc.tm_mon < 0) return std::nullopt;
  utc.tm_year -= 1900;
  return timegm(&utc);
}

int sendStaticFile(RequestContext &ctx, const std::string &path, std::string_view extension) {
  std::string_view type = contentTypeFor(extension);
  setContentType(ctx, type.empty() ? std::nullopt : std::optional(type));
  // Small files come from memory while they stay unchanged; others are read
  // from a descriptor, with the size and time it has.
  CachedFileBytes cached = cachedFileBytes(path.c_str(), kCachedStaticSize);
  if (!cached.regular) return 1;
  // Non-blocking: a FIFO put under the name meanwhile cannot hold the request.
  FileDescriptor file(cached.bytes ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  off_t fileSize = static_cast<off_t>(cached.size);
  time_t modified = cached.modified.seconds;
  if (!cached.bytes) {
    struct stat info;
    if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return 1;
    fileSize = info.st_size;
    modified = info.st_mtime;
  }

  std::string lastModified = httpDate(modified);
  bool conditional = ctx.env->method == "GET" || ctx.env->method == "HEAD";
  if (conditional && notModifiedSince(ctx, modified)) {
    setContentType(ctx, std::nullopt);
    setLastModified(ctx, lastModified);
    sendStatusHead(ctx, "HTTP/1.0 304 Not Modified\r\n");
    return 0;
  }
  RangeRequest request = conditional ? requestedRange(ctx, fileSize, lastModified)
                                     : RangeRequest{RangeRequest::Kind::WholeFile, {0, fileSize - 1}};
  std::string size = std::to_string(fileSize);
  switch (request.kind) {
  case RangeRequest::Kind::Unsatisfiable:
    setContentType(ctx, std::nullopt);
    setResponseHeader(ctx, "Content-Range", "bytes */" + size);
    setResponseHeader(ctx, "Content-Length", "0");
    sendStatusHead(ctx, "HTTP/1.0 416 Range Not Satisfiable\r\n");
    return 0;
  case RangeRequest::Kind::Part:
    setResponseHeader(ctx, "Content-Length", std::to_string(request.range.last - request.range.first + 1));
    setResponseHeader(ctx, "Content-Range", "bytes " + std::to_string(request.range.first) + "-" +
                                                std::to_string(request.range.last) + "/" + size);
    break;
  case RangeRequest::Kind::WholeFile:
    // The length lets a client see the end of the file without waiting for
    // the connection to close.
    setResponseHeader(ctx, "Content-Length", size);
    break;
  }
  setLastModified(ctx, lastModified);
  setResponseHeader(ctx, "Accept-Ranges", "bytes");
  sendStatusHead(ctx, request.kind == RangeRequest::Kind::Part ? "HTTP/1.0 206 Partial Content\r\n"
                                                                : "HTTP/1.0 200 OK\r\n");
  sendFileRange(ctx, cached, file, request.range);
  return 0;
}
