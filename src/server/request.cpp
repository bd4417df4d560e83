#include "server/request.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "config/ini_file.h"
#include "core/abort.h"
#include "core/body.h"
#include "core/collected_body.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/fixed_answers.h"
#include "core/general.h"
#include "core/pool.h"
#include "core/posix_file.h"
#include "core/replacement_file.h"
#include "debug/debug_files.h"
#include "debug/development_pages.h"
#include "frontend/input_source.h"
#include "interp/frame.h"
#include "server/context_setup.h"
#include "server/form_input.h"
#include "server/page_driver.h"
#include "server/pending_output.h"
#include "server/request_driver.h"
#include "server/request_head.h"
#include "server/server_settings.h"
#include "server/static_file.h"

namespace {

constexpr size_t kFilePathLimit = 1024;
constexpr size_t kFileBlock = 8096;

constexpr char kAddressNotAllowed[] =
    "Your IP address does not match the IP addresses that are allowed to access this server";
constexpr char kPutNeedsDebugging[] =
    "Files can be stored on this server only by a client that may debug (debugip, or a debug cookie).";
constexpr char kDotDotRefused[] = "The URL path must not contain a \"..\" segment.";
constexpr char kConfigurationDeniesAccess[] = "The korvex configuration does not allow access to this URL.";
constexpr char kHostNotThisServer[] =
    "The Host header does not name this server. Files are stored and development pages shown only for localhost, "
    "a loopback address, the address the server listens on and the names of allowedhosts in korvex.ini.";
constexpr char kFromAnotherSite[] = "Files are not stored and development pages not shown for a page of another site.";

// The client's host name from its address; empty when the look-up fails.
// Answers are kept for a minute: a browser sends many requests in a row, and
// every look-up reads the resolver's files.
std::string lookUpHostName(const std::string &address) {
  struct CachedName {
    std::string address, name;
    time_t until = 0;
  };
  // A ring of 16 entries shared by successive requests, the oldest slot being overwritten next. An
  // unused slot has `until` 0 and so counts as expired.
  static CachedName cache[16];
  static unsigned nextSlot = 0;
  time_t now = time(nullptr);
  for (const CachedName &entry : cache)
    if (entry.until > now && entry.address == address) return entry.name;

  sockaddr_in client{};
  client.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &client.sin_addr) != 1) return {};
  char host[NI_MAXHOST];
  std::string name;
  // NI_NAMEREQD makes a missing name an error; without it the numeric address would come back as
  // if it were the host name.
  if (getnameinfo(reinterpret_cast<sockaddr *>(&client), sizeof client, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) == 0)
    name = host;
  // A failed look-up is stored too, with an empty name, so that it is not repeated for a minute
  // either. Text that is not an IPv4 address returned earlier and takes no slot.
  cache[nextSlot++ % std::size(cache)] = {address, name, now + 60};
  return name;
}

bool accessAllowed(const std::string &accessList, std::string_view address) {
  return address.empty() || (!accessList.empty() && accessList[0] == '*') || listContains(accessList, address);
}

// The host of a Host header or of an origin: without its port, an IPv6
// address without its brackets.
std::string_view hostOf(std::string_view authority) {
  if (authority.starts_with('[')) return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

bool isLoopbackAddress(const std::string &host) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return ntohl(v4.s_addr) >> 24 == 127;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The address the listener is bound to; on every interface, the one this
// connection came in on.
bool isBoundAddress(const ServerSettings &settings, int socket, const std::string &host) {
  in_addr address;
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  in_addr_t bound = settings.bindAddress;
  if (bound == htonl(INADDR_ANY)) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0) return false;
    bound = local.sin_addr.s_addr;
  }
  return address.s_addr == bound;
}

bool listedIgnoringCase(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    std::size_t end = list.find(';');
    if (equalsIgnoringCase(list.substr(0, end), name)) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

// Names a page of another site cannot make the browser send to this server
// by rebinding its own name to this server's address.
bool namesThisServer(RequestContext &ctx, const ServerSettings &settings, std::string_view authority) {
  std::string host(hostOf(authority));
  return equalsIgnoringCase(host, "localhost") || isLoopbackAddress(host) ||
         isBoundAddress(settings, ctx.env->socket, host) ||
         listedIgnoringCase(ctx.page.configuration.text(Option::Allowedhosts).value_or(""), host);
}

// An origin is the server's own when it names what the Host header names (a
// front end may add TLS); "null" (a sandboxed frame, a local file) never is.
bool ownOrigin(RequestContext &ctx, const ServerSettings &settings, std::string_view origin,
               std::optional<std::string_view> host) {
  std::string_view authority;
  if (origin.starts_with("http://")) authority = origin.substr(7);
  else if (origin.starts_with("https://")) authority = origin.substr(8);
  else return false;
  return host ? equalsIgnoringCase(authority, *host) : namesThisServer(ctx, settings, authority);
}

// "same-site" is another port or another name of the same site, so only
// "same-origin" and "none" (typed, a bookmark) are the developer's own.
bool fromAnotherSite(std::optional<std::string_view> fetchSite) {
  return fetchSite && (equalsIgnoringCase(*fetchSite, "cross-site") || equalsIgnoringCase(*fetchSite, "same-site"));
}

// Why a PUT or a development request must be refused, or nothing. A request
// without Host (HTTP/1.0) is let through: browsers always send one, so no
// page of another site and no rebound name sent it.
std::string_view developmentRefusal(RequestContext &ctx, const ServerSettings &settings) {
  std::optional<std::string_view> host = requestHeader(ctx, "Host");
  if (host && !namesThisServer(ctx, settings, *host)) return kHostNotThisServer;
  std::optional<std::string_view> origin = requestHeader(ctx, "Origin");
  if (fromAnotherSite(requestHeader(ctx, "Sec-Fetch-Site")) || (origin && !ownOrigin(ctx, settings, *origin, host)))
    return kFromAnotherSite;
  return {};
}

// The server's own files beside the pages: configuration, compiled and
// preprocessed pages, the edit permission. They are never sent and never
// stored from a request. The extension as it is named in reasons, or none.
std::optional<std::string_view> serverFileExtension(std::string_view extension) {
  static constexpr std::string_view kOwn[] = {".ini", ".kvc", ".kvi", ".korvexeditperm"};
  for (std::string_view own : kOwn)
    if (equalsIgnoringCase(extension, own)) return own;
  return std::nullopt;
}

// Whether the client may debug, asked before the form input is decoded: the
// file's configuration and the request's cookies (a debug cookie) decide.
bool clientMayDebug(RequestContext &ctx) {
  Value &ff = interpState(ctx).formScope;
  if (ff.type != ValueType::Tuple) newTupleValue(ctx, ff, 2);
  decodeCookies(ctx, ff);
  return debuggingAllowed(ctx);
}

// The configuration of the file's directory, in force for the request also
// when the file is not a page: it says who may debug and where the debug
// files are.
ConfigurationLoad useFileConfiguration(RequestContext &ctx, const char *programPath, const std::string &filePath) {
  ctx.page.pageFile = filePath;
  ctx.page.programPath = programPath;
  ConfigurationLoad load = loadConfigurationFiles(programPath, filePath);
  ctx.page.configuration = std::move(load.config);
  ctx.env->configuration = &ctx.page.configuration;
  return load;
}

// The files of a debug directory are a development view, for a client that
// may debug.
bool debugFileRefused(RequestContext &ctx, const std::string &filePath) {
  return isDebugFile(ctx.page.configuration, filePath) && (!ctx.env->developmentRequests || !clientMayDebug(ctx));
}

bool isDirectory(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Cache control, the page's configuration and what it allows, then the
// page driver.
int pageRequest(RequestContext &ctx, const std::string &filePath, const ConfigurationLoad &load) {
  Environment &env = *ctx.env;
  if (env.userAgent && env.userAgent->find("MSIE") != std::string_view::npos) setExpires(ctx, httpDate(time(nullptr)));
  else setResponseHeader(ctx, "pragma", "no-cache");

  for (const std::string &line : load.log) writeErrorLog(ctx, line);
  if (load.error) fatalErrorWithDetail(ctx, load.error->logText, load.error->detailPage);
  const Configuration &config = ctx.page.configuration;
  if (!config.on(Option::Access)) return answerForbidden(ctx, kConfigurationDeniesAccess);
  if (!config.on(Option::Includeall) && config.includePathComplaint)
    return answerUnavailable(ctx, *config.includePathComplaint);
  if (config.overrideComplaint) return answerUnavailable(ctx, *config.overrideComplaint);
  if (config.number(Option::Memlimit) > 0) setPoolLimit(ctx, std::int64_t{config.number(Option::Memlimit)} * 1024);
  ctx.page.includeAll = config.on(Option::Includeall);
  interpState(ctx).formScope = decodeFormInput(ctx);
  return runPageRequest(ctx, filePath);
}

// Why a PUT may not store its file; none when it may. The environment's
// development refusal is made before.
std::optional<std::string> putRefusal(RequestContext &ctx, std::string_view extension) {
  if (!ctx.env->developmentRefusal.empty()) return std::string(ctx.env->developmentRefusal);
  if (!clientMayDebug(ctx)) return kPutNeedsDebugging;
  if (std::optional<std::string_view> own = serverFileExtension(extension))
    return "You cannot store " + std::string(*own) + " files on this server.";
  return std::nullopt;
}

void answerPut(RequestContext &ctx, std::string_view extension) {
  if (std::optional<std::string> refusal = putRefusal(ctx, extension)) {
    answerForbidden(ctx, *refusal);
    return;
  }
  switch (storePut(ctx)) {
  case 201: sinkPutString(ctx, "HTTP/1.0 201 File created\r\n"); break;
  case 204: sinkPutString(ctx, "HTTP/1.0 204 OK\r\n"); break;
  default: sinkPutString(ctx, "HTTP/1.0 500 Cannot write file\r\n"); break;
  }
}

// A POST or PUT announcing more than maxbody bytes is refused before any
// of it is read.
bool bodyTooLarge(const ServerSettings &settings, std::string_view method,
                  std::optional<std::string_view> contentLength) {
  return (method == "POST" || method == "PUT") && announcedBodyLength(contentLength) > settings.maxBody;
}

// Where a URL path leads, by the steps every request takes before its file
// is looked at.
struct RequestTarget {
  enum class Kind {
    File,      // filePath, with "index.kvx" after a final "/"
    DotDot,    // a ".." segment, sent or encoded: 403
    NoFile,    // names no file under the roots: 404
    Directory, // a directory without its final "/": redirected
  } kind;
  std::string filePath;
};

RequestTarget findTarget(const ServerSettings &settings, std::string_view urlPath) {
  // The file is found by the decoded path; the page still sees the URL path
  // as it was sent.
  std::optional<std::string> decodedPath = decodeUrlPath(urlPath);
  if (hasDotDotSegment(urlPath) || (decodedPath && hasDotDotSegment(*decodedPath)))
    return {RequestTarget::Kind::DotDot, {}};
  std::string filePath = decodedPath ? mapUrlToFile(settings, *decodedPath) : std::string();
  if (filePath.empty()) return {RequestTarget::Kind::NoFile, {}};
  if (urlPath.ends_with('/')) return {RequestTarget::Kind::File, filePath + "index.kvx"};
  return {isDirectory(filePath) ? RequestTarget::Kind::Directory : RequestTarget::Kind::File, filePath};
}

void runRequest(RequestContext &ctx, const ServerSettings &settings, const char *programPath, char *head,
                size_t length) {
  Environment &env = *ctx.env;
  env.remoteHost = lookUpHostName(env.clientAddress);
  bool parsed = parseRequestHead(ctx, head, length);
  if (env.access) *env.access = {0, std::string(env.method), std::string(env.urlPath), AccessNote::None};
  if (!parsed) {
    answerBadRequest(ctx);
    return;
  }
  if (!accessAllowed(settings.accessList, env.clientAddress)) {
    answerForbidden(ctx, kAddressNotAllowed);
    return;
  }
  if (bodyTooLarge(settings, env.method, env.contentLength)) {
    answerTooLarge(ctx);
    return;
  }
  if (env.collectedBody && !env.collectedBody->failure().empty()) {
    answerUnavailable(ctx, std::string(kBodyNotStored) + env.collectedBody->failure());
    return;
  }
  env.responseHeaders.fields.clear();
  env.headSent = false;
  setContentType(ctx, "text/html");

  RequestTarget target = findTarget(settings, env.urlPath);
  switch (target.kind) {
  case RequestTarget::Kind::DotDot: answerForbidden(ctx, kDotDotRefused); return;
  case RequestTarget::Kind::NoFile: answerNotFound(ctx); return;
  case RequestTarget::Kind::Directory:
    setLocation(ctx, std::string(env.urlPath) + "/");
    ctx.page.redirect = true;
    sendResponseHead(ctx);
    return;
  case RequestTarget::Kind::File: break;
  }
  if (env.urlPath.ends_with('/')) {
    env.urlPathStore = std::string(env.urlPath) + "index.kvx";
    env.urlPath = env.urlPathStore;
  }
  const std::string &filePath = target.filePath;
  std::string_view extension = fileExtension(filePath);
  ConfigurationLoad load = useFileConfiguration(ctx, programPath, filePath);
  env.developmentRefusal = developmentRefusal(ctx, settings);

  if (env.method == "PUT") {
    answerPut(ctx, extension);
  } else if (debugFileRefused(ctx, filePath)) {
    // As for a file that is not there: nothing tells which debug files exist.
    answerNotFound(ctx);
  } else if (equalsIgnoringCase(extension, ".kvx")) {
    env.status = pageRequest(ctx, filePath, load);
  } else if (std::optional<std::string_view> own = serverFileExtension(extension)) {
    answerForbidden(ctx, "You cannot browse " + std::string(*own) + " files on this server.");
  } else if (sendStaticFile(ctx, filePath, extension) != 0) {
    answerNotFound(ctx);
  }
}

void answerHttpRequest(RequestContext &ctx, const HttpRequest &request) {
  Environment &env = *ctx.env;
  env.socket = request.socket;
  env.access = request.access;
  env.collectedBody = request.body;
  env.clientAddress = request.clientAddress;
  env.remoteUser = request.user;
  env.serverPort = std::to_string(request.settings.boundPort);
  runRequest(ctx, request.settings, request.programPath, request.head, request.length);
}

// The URL and query of the head, as a log names the request.
std::string requestUri(const char *head, size_t length) {
  std::optional<HeadSummary> summary = summarizeHead(head, length);
  if (!summary) return "-";
  std::string uri(summary->line.urlPath);
  if (summary->line.queryString) uri += "?" + std::string(*summary->line.queryString);
  return uri;
}

} // namespace

int runPageFile(RequestContext &ctx, const char *programPath, const std::string &filePath) {
  Environment &env = *ctx.env;
  env.responseHeaders.fields.clear();
  env.headSent = false;
  setContentType(ctx, "text/html");
  ConfigurationLoad load = useFileConfiguration(ctx, programPath, filePath);
  if (debugFileRefused(ctx, filePath)) return answerNotFound(ctx);
  return env.status = pageRequest(ctx, filePath, load);
}

void handleRequest(const HttpRequest &request) {
  RequestFrontEnd frontEnd{
      .program = "korvex",
      .send = [&request](const char *bytes, size_t length) { return sendToClient(request.socket, bytes, length); },
      .sendFile = [&request](FilePart part) { sendFileToClient(request.socket, std::move(part)); },
      .answer = [&request](RequestContext &ctx) { answerHttpRequest(ctx, request); },
      .uri = [&request] { return requestUri(request.head, request.length); },
      .running = request.settings.running,
  };
  driveRequest(frontEnd);
}

namespace {

// Whether the PUT of this head would be let in, asked in a context of its
// own: the file's configuration and the request's cookies say whether the
// client may debug.
bool putLetIn(const BodyQuestion &q, const std::string &filePath) {
  try {
    std::unique_ptr<RequestContext> ctx = createContext();
    Environment &env = *ctx->env;
    env.clientAddress = q.clientAddress;
    env.remoteUser = q.user;
    env.socket = q.socket;
    if (!parseRequestHead(*ctx, q.head, q.length)) return false;
    useFileConfiguration(*ctx, q.programPath, filePath);
    env.developmentRefusal = developmentRefusal(*ctx, q.settings);
    return !putRefusal(*ctx, fileExtension(filePath));
  } catch (...) {
    // The request itself will meet the same trouble, without a body.
    return false;
  }
}

} // namespace

bool requestReadsBody(const BodyQuestion &q) {
  std::optional<HeadSummary> summary = summarizeHead(q.head, q.length);
  if (!summary || !accessAllowed(q.settings.accessList, q.clientAddress)) return false;
  const RequestLine &line = summary->line;
  if (bodyTooLarge(q.settings, line.method, summary->contentLength)) return false;
  RequestTarget target = findTarget(q.settings, line.urlPath);
  if (target.kind != RequestTarget::Kind::File) return false;
  const std::string &file = target.filePath;
  if (serverFileExtension(fileExtension(file))) return false;
  if (line.method == "POST") return isRegularFile(file) || namesComponentEditor(file);
  return line.method == "PUT" && isDirectory(file.substr(0, file.rfind('/') + 1)) && putLetIn(q, file);
}

namespace {

// The virtual directory is a whole segment of the path: "/korvex2.0" holds
// "/korvex2.0" and "/korvex2.0/x", never "/korvex2.0-bak". An empty one holds
// every path.
bool inVirtualDirectory(std::string_view urlPath, std::string_view virtualDirectory) {
  if (!urlPath.starts_with(virtualDirectory)) return false;
  if (virtualDirectory.empty() || virtualDirectory.ends_with('/')) return true;
  return urlPath.size() == virtualDirectory.size() || urlPath[virtualDirectory.size()] == '/';
}

// The segments of a path, without empty and "." ones.
std::vector<std::string_view> pathSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    start = end + 1;
  }
  return segments;
}

// Whether `path` lies inside `root`, segment by segment: the root's segments
// start the path's, and no ".." follows that could climb out again.
bool insideRoot(std::string_view root, std::string_view path) {
  std::vector<std::string_view> rootSegments = pathSegments(root), segments = pathSegments(path);
  if (segments.size() < rootSegments.size() || !std::equal(rootSegments.begin(), rootSegments.end(), segments.begin()))
    return false;
  return std::find(segments.begin() + static_cast<long>(rootSegments.size()), segments.end(), "..") == segments.end();
}

} // namespace

// Only a whole segment counts: "/a/../b" and "/a/.." are found, "/a..b" is not. The loop condition
// includes the size itself, where a path ending in "/" has its last, empty segment.
bool hasDotDotSegment(std::string_view urlPath) {
  size_t start = 0;
  while (start <= urlPath.size()) {
    size_t end = urlPath.find('/', start);
    if (end == std::string_view::npos) end = urlPath.size();
    if (urlPath.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Decodes once only: "a%20b" gives "a b", and "%2541" gives "%41", not "A". A "%" without two hex
// digits after it is kept as it stands, so "100%" passes unchanged.
std::optional<std::string> decodeUrlPath(std::string_view urlPath) {
  auto hexDigit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(urlPath.size());
  for (size_t i = 0; i < urlPath.size(); ++i) {
    int high = -1, low = -1;
    if (urlPath[i] == '%' && i + 2 < urlPath.size()) {
      high = hexDigit(urlPath[i + 1]);
      low = hexDigit(urlPath[i + 2]);
    }
    if (high < 0 || low < 0) {
      decoded += urlPath[i];
      continue;
    }
    char c = static_cast<char>(high * 16 + low);
    // A NUL would cut the file name; a "/" would join two segments into one.
    if (c == '\0' || c == '/') return std::nullopt;
    decoded += c;
    i += 2;
  }
  return decoded;
}

std::string mapUrlToFile(const ServerSettings &settings, std::string_view urlPath) {
  bool virtualPath = inVirtualDirectory(urlPath, settings.virtualDirectory);
  const std::string &root = virtualPath ? settings.systemDocumentRoot : settings.documentRoot;
  std::string_view rest = virtualPath ? urlPath.substr(settings.virtualDirectory.size()) : urlPath;
  std::string path = root;
  if (!path.empty() && path.back() == '/' && rest.starts_with('/')) path.pop_back();
  else if (!rest.empty() && !rest.starts_with('/') && !path.empty() && path.back() != '/') path += '/';
  path += rest;
  if (path.size() >= kFilePathLimit || !insideRoot(root, path)) return {};
  return path;
}

std::string_view fileExtension(std::string_view path) {
  // Searching for the slash as well keeps a dot in a directory name from counting: "/a/b.kvx"
  // gives ".kvx", but "/a.d/b" gives "/b", which matches no extension.
  size_t at = path.find_last_of("./");
  return at == std::string_view::npos ? path : path.substr(at);
}

int storePut(RequestContext &ctx) {
  openPutSource(ctx);
  const std::string &path = ctx.page.pageFile;
  // Has to be asked before the commit, after which the file exists in either case: 204 means
  // replaced, 201 newly created.
  int result = access(path.c_str(), F_OK) == 0 ? 204 : 201;
  // The old file stays whole until the new one is.
  ReplacementFile file(path);
  // The whole body is read even when it cannot be stored.
  char block[kFileBlock];
  while (size_t n = readInput(ctx, block, sizeof block)) {
    // The result of fwrite needs no check here: a failure stays in the stream's error flag, and
    // commit reports it.
    if (file) std::fwrite(block, 1, n, file.get());
  }
  closeSource(ctx);
  // Also false when the temporary file could not be opened, so that case ends in 500 as well.
  return file.commit() ? result : 500;
}
