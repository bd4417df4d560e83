#include "debug/request_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/configuration.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/fixed_answers.h"
#include "core/general.h"
#include "core/posix_file.h"
#include "core/system_paths.h"
#include "debug/development_pages.h"
#include "debug/profile_toolbar.h"
#include "debug/profile_view.h"

using nlohmann::json;

namespace {

constexpr char kDocumentSuffix[] = ".json";
constexpr std::size_t kLargestDocument = 64u << 20;
// How one profile's page reaches the other views of it.
constexpr char kProfileLinks[] = "?$debug=profile&$id=";

json nodeJson(const Profile &p, std::uint32_t index) {
  const ProfileNode &node = p.nodes[index];
  json children = json::array();
  for (std::uint32_t child : node.children) children.push_back(nodeJson(p, child));
  return {{"name", node.name},         {"kind", profileKindName(node.kind)},   {"file", node.file},
          {"line", node.line},         {"count", node.count},                  {"total_ns", node.totalNs},
          {"self_ns", profileSelfNs(p, node)}, {"children", std::move(children)}};
}

json statementsJson(const Profile &p) {
  json out = json::array();
  for (const ProfileStatement &s : p.statements)
    out.push_back({{"text", s.text},
                   {"ns", s.ns},
                   {"rows", s.rows},
                   {"file", s.file},
                   {"line", s.line},
                   {"datasource", s.dataSource},
                   {"connection", s.reused ? "reused" : "new"}});
  return out;
}

json timedFilesJson(const std::vector<ProfileTimedFile> &files) {
  json out = json::array();
  for (const ProfileTimedFile &f : files) out.push_back({{"file", f.file}, {"ns", f.ns}});
  return out;
}

json sessionsJson(const Profile &p) {
  json out = json::array();
  for (const ProfileSession &s : p.sessions)
    out.push_back({{"name", s.name}, {"ns", s.ns}, {"lock_wait_ns", s.lockWaitNs}});
  return out;
}

json tagsJson(const Profile &p) {
  json out = json::array();
  for (const ProfileTag &t : p.tags) out.push_back({{"tag", t.tag}, {"file", t.file}, {"line", t.line}, {"ns", t.ns}});
  return out;
}

// The wall-clock time at which the profile's clock read `ns`.
std::string startedText(std::uint64_t ns) {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  std::int64_t wallNs = static_cast<std::int64_t>(wall.tv_sec) * 1000000000 + wall.tv_nsec;
  wallNs -= static_cast<std::int64_t>(profileClock() - ns);
  time_t seconds = static_cast<time_t>(wallNs / 1000000000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(wallNs % 1000000000 / 1000));
  return text;
}

// The value of a field of the answer's head, without regard to the case of
// its name; empty when it has none.
std::string headField(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    std::string_view line = head.substr(at + 1, head.find('\n', at + 1) - at - 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equalsIgnoringCase(line.substr(0, colon), name)) continue;
    return std::string(trimmedBlanks(line.substr(colon + 1)));
  }
  return {};
}

int statusOf(std::string_view head) {
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return 0;
  int status = 0;
  for (char c : head.substr(9, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : 0;
  return status;
}

std::string joined(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + std::string(name);
}

// The debug directory of the site (`debugdir`, else the directory the debug
// window's files go to) with korvex-profiles in it.
std::string debugProfileDirectory(RequestContext &ctx) {
  const Configuration &config = configurationInForce(ctx);
  std::string_view dir = config.text(Option::Debugdir).value_or("");
  if (dir.empty()) dir = config.text(Option::Shelltemp).value_or("");
  std::string base = dir.empty() ? systemTempDirectory() : std::string(dir);
  return joined(base, kProfileDirectoryName);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The stored ids of a directory, oldest first.
std::vector<std::string> storedIds(const std::string &directory) {
  std::vector<std::string> ids;
  DIR *dir = opendir(directory.c_str());
  if (!dir) return ids;
  while (dirent *entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.ends_with(kDocumentSuffix) || name.starts_with('.')) continue;
    std::string_view id = name.substr(0, name.size() - std::strlen(kDocumentSuffix));
    if (validProfileId(id)) ids.emplace_back(id);
  }
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void pruneProfiles(const std::string &directory) {
  std::vector<std::string> ids = storedIds(directory);
  for (std::size_t i = 0; i + kProfilesKept < ids.size(); ++i)
    ::unlink(joined(directory, ids[i] + kDocumentSuffix).c_str());
}

// A stored document's text; none when it is missing, no regular file or
// too large.
std::optional<std::string> readDocument(const std::string &path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kLargestDocument)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

bool htmlAnswer(const RequestContext &ctx, const Profile &p) {
  if (!ctx.env->htmlContent || ctx.env->method == "HEAD") return false;
  std::string type = headField(p.head, "Content-Type");
  type = type.substr(0, type.find(';'));
  // A body the page encoded or framed itself is passed on untouched.
  return equalsIgnoringCase(trimmedBlanks(type), "text/html") && headField(p.head, "Content-Encoding").empty() &&
         headField(p.head, "Transfer-Encoding").empty();
}

// Where the panel goes in the body: before the last "</body>", else at its end.
std::size_t panelPosition(std::string_view body) {
  std::string lowered = asciiLowered(body);
  std::size_t at = lowered.rfind("</body>");
  return at == std::string::npos ? body.size() : at;
}

void storeOrLog(const std::string &directory, std::string_view id, std::string_view document) {
  if (!storeProfile(directory, id, document))
    std::fprintf(stderr, "korvex: the profile %s cannot be written to %s: %s\n", std::string(id).c_str(),
                 directory.c_str(), std::strerror(errno));
}

// Stores the profile where it belongs and gives the panel of a debug
// client's HTML answer (empty for none) and where it goes.
std::string storeAndPanel(RequestContext &ctx, const SlowProfiles *slow, std::size_t &at) {
  Profile &p = *ctx.profile;
  stopProfile(ctx);
  p.status = statusOf(p.head);
  p.contentType = headField(p.head, "Content-Type");
  const std::string &page = ctx.page.pageFile;
  p.nodes[0].name = page.substr(page.rfind('/') + 1);
  p.nodes[0].file = page;
  p.nodes[0].line = 1;
  std::string id = newProfileId();
  std::string document = profileDocument(ctx, p, id);
  bool forDebugClient = p.toolbar == ProfileToolbar::On;
  if (forDebugClient) storeOrLog(debugProfileDirectory(ctx), id, document);
  if (slow && p.endNs - p.startNs > slow->thresholdNs) storeOrLog(slow->directory, id, document);
  if (!forDebugClient || !p.holding || !htmlAnswer(ctx, p)) return {};
  std::string_view body = std::string_view(p.held).substr(std::min(p.head.size(), p.held.size()));
  at = panelPosition(body);
  std::string link = std::string(ctx.env->urlPath) + kProfileLinks + id;
  return profilePanel(p, link);
}

void sendProfileAnswer(RequestContext &ctx, std::string_view type, std::string_view attachment,
                       std::string_view body) {
  setContentType(ctx, type);
  if (!attachment.empty())
    setResponseHeader(ctx, "Content-Disposition", "attachment; filename=\"" + std::string(attachment) + "\"");
  sendResponseHead(ctx);
  useClientSink(ctx);
  sinkWrite(ctx, body);
}

int answerOneProfile(RequestContext &ctx, const std::string &directory) {
  const DevelopmentFields &fields = developmentFields(ctx);
  if (!fields.id || !validProfileId(fields.id)) return answerNotFound(ctx);
  std::string id = fields.id;
  std::optional<std::string> document = readDocument(joined(directory, id + kDocumentSuffix));
  if (!document) return answerNotFound(ctx);
  std::string_view format = fields.format ? fields.format : "";
  try {
    if (format.empty()) sendProfileAnswer(ctx, "text/html; charset=utf-8", "", profilePage(*document, kProfileLinks));
    else if (format == "json") sendProfileAnswer(ctx, "application/json", id + ".json", *document);
    else if (format == "callgrind")
      sendProfileAnswer(ctx, "text/plain; charset=utf-8", "callgrind.out." + id, profileCallgrind(*document));
    else if (format == "speedscope")
      sendProfileAnswer(ctx, "application/json", id + ".speedscope.json", profileSpeedscope(*document));
    else return answerNotFound(ctx);
  } catch (const std::exception &e) {
    sendErrorHead(ctx, "HTTP/1.0 500 Internal Server Error\r\n");
    useClientSink(ctx);
    sinkWrite(ctx, "<html><body><h1>The profile " + id + " cannot be shown</h1><p>" + htmlEscaped(e.what()) +
                       "</p></body></html>");
  }
  return 200;
}

} // namespace

std::string profileDirectoryBeside(std::string_view file) {
  return joined(directoryOf(file), kProfileDirectoryName);
}

void profileForDebugClient(RequestContext &ctx) {
  const char *debug = developmentFields(ctx).debug;
  bool asked = debug && std::strcmp(debug, "prof") == 0;
  if (!asked && !configurationInForce(ctx).on(Option::Profile)) return;
  if (!debuggingAllowed(ctx)) return;
  startProfile(ctx, ctx.env->startedNs, ProfileToolbar::On);
}

void finishRequestProfile(RequestContext &ctx, const SlowProfiles *slow) {
  if (!ctx.profile) return;
  std::string panel;
  std::size_t at = 0;
  try {
    panel = storeAndPanel(ctx, slow, at);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "korvex: the profile of the request cannot be stored: %s\n", e.what());
  }
  try {
    releaseHeldAnswer(ctx, panel, at);
  } catch (...) {
    // The answer was held back for the panel; the client is gone.
  }
  ctx.profile.reset();
}

std::string profileDocument(RequestContext &ctx, const Profile &p, std::string_view id) {
  const Environment &env = *ctx.env;
  json doc = {{"format", "korvex-profile"},
              {"version", 1},
              {"id", id},
              {"started", startedText(p.startNs)},
              {"method", env.method},
              {"path", env.urlPath},
              {"page", ctx.page.pageFile},
              {"status", p.status},
              {"content_type", p.contentType},
              {"total_ns", p.endNs - p.startNs},
              {"peak_memory_bytes", p.peakMemoryBytes},
              {"output_bytes", profileOutputBytes(p)},
              {"calls", nodeJson(p, 0)},
              {"statements", statementsJson(p)},
              {"includes", timedFilesJson(p.includes)},
              {"compiles", timedFilesJson(p.compiles)},
              {"sessions", sessionsJson(p)},
              {"tags", tagsJson(p)}};
  if (p.truncated) doc["truncated"] = true;
  // Page texts need not be UTF-8: a stray byte becomes U+FFFD.
  return doc.dump(1, ' ', false, json::error_handler_t::replace);
}

std::string newProfileId() {
  static std::mutex lock;
  static std::string last;
  static int repeated = 0;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%06ldZ-%d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000, static_cast<int>(getpid()));
  std::lock_guard guard(lock);
  if (last != text) {
    last = text;
    repeated = 0;
    return text;
  }
  char counter[16];
  std::snprintf(counter, sizeof counter, "-%03d", ++repeated);
  return last + counter;
}

bool validProfileId(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool storeProfile(const std::string &directory, std::string_view id, std::string_view document) {
  if (!validProfileId(id)) return false;
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
  std::string name(id);
  std::string temporary = joined(directory, "." + name + ".tmp");
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return false;
  bool written = writeAll(file.get(), document);
  written = ::close(file.release()) == 0 && written;
  if (!written || ::rename(temporary.c_str(), joined(directory, name + kDocumentSuffix).c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  pruneProfiles(directory);
  return true;
}

std::vector<std::string> storedProfiles(const std::string &directory) {
  std::vector<std::string> documents;
  std::vector<std::string> ids = storedIds(directory);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it)
    if (std::optional<std::string> text = readDocument(joined(directory, *it + kDocumentSuffix)))
      documents.push_back(std::move(*text));
  return documents;
}

int answerProfileRequest(RequestContext &ctx, const char *debug) {
  bool list = std::strcmp(debug, "profiles") == 0;
  if (!list && std::strcmp(debug, "profile") != 0) return 0;
  // As a file of the debug directory: nobody else learns that it exists.
  if (!debuggingAllowed(ctx) || !ctx.env->developmentRefusal.empty()) return answerNotFound(ctx);
  std::string directory = debugProfileDirectory(ctx);
  if (!list) return answerOneProfile(ctx, directory);
  sendProfileAnswer(ctx, "text/html; charset=utf-8", "", profileListPage(storedProfiles(directory), kProfileLinks));
  return 200;
}
