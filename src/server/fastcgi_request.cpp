#include "server/fastcgi_request.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/abort.h"
#include "core/context.h"
#include "core/environment.h"
#include "core/fixed_answers.h"
#include "core/general.h"
#include "server/context_setup.h"
#include "server/request.h"

namespace fs = std::filesystem;

namespace {

// The answer's bytes as STDOUT records. The head's first line is the HTTP
// status line the server writes; the web server wants it as CGI's Status
// field.
struct StdoutWriter {
  std::string &out;
  std::uint16_t requestId;
  std::string firstLine; // until its line end has come
  bool headStarted = false;

  void write(std::string_view bytes) {
    if (!headStarted) {
      std::size_t end = bytes.find('\n');
      firstLine.append(bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1));
      if (end == std::string_view::npos) return;
      bytes.remove_prefix(end + 1);
      headStarted = true;
      constexpr std::string_view kHttp = "HTTP/1.0 ";
      std::string line = firstLine.starts_with(kHttp) ? "Status: " + firstLine.substr(kHttp.size()) : firstLine;
      fcgi::appendStream(out, fcgi::RecordType::STDOUT, requestId, line);
    }
    fcgi::appendStream(out, fcgi::RecordType::STDOUT, requestId, bytes);
  }
};

long sendRecords(Environment &env, const char *bytes, size_t length) {
  static_cast<StdoutWriter *>(env.sendTarget)->write({bytes, length});
  return static_cast<long>(length);
}

std::optional<std::string_view> param(const fcgi::Request &request, std::string_view name) {
  for (const fcgi::Param &p : request.params)
    if (p.name == name) return std::string_view(p.value);
  return std::nullopt;
}

// HTTP_ACCEPT_LANGUAGE -> Accept-Language
std::string headerName(std::string_view cgiName) {
  std::string name;
  bool wordStart = true;
  for (char c : cgiName) {
    if (c == '_') {
      name += '-';
      wordStart = true;
    } else {
      name += wordStart ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      wordStart = false;
    }
  }
  return name;
}

void fillEnvironment(Environment &env, const FastCgiSite &site, const fcgi::Request &request) {
  auto text = [&](std::string_view name) { return param(request, name).value_or(""); };
  env.method = text("REQUEST_METHOD");
  env.protocol = text("SERVER_PROTOCOL");
  std::string_view uri = text("REQUEST_URI");
  std::size_t question = uri.find('?');
  std::optional<std::string_view> script = param(request, "SCRIPT_NAME");
  env.urlPath = script && !script->empty() ? *script : uri.substr(0, question);
  std::optional<std::string_view> query = param(request, "QUERY_STRING");
  if (question != std::string_view::npos || (query && !query->empty())) env.queryString = query.value_or("");
  for (const fcgi::Param &p : request.params) {
    std::string_view name = p.name;
    if (name.starts_with("HTTP_")) storeRequestHeader(env, headerName(name.substr(5)), p.value);
    else if (name == "CONTENT_TYPE" || name == "CONTENT_LENGTH") storeRequestHeader(env, headerName(name), p.value);
  }
  if (std::optional<std::string_view> host = param(request, "SERVER_NAME")) env.serverName = std::string(*host);
  env.serverPort = text("SERVER_PORT");
  // The client is who the web server says it is, never the socket's peer.
  env.clientAddress = text("REMOTE_ADDR");
  if (site.trustRemoteUser) env.remoteUser = text("REMOTE_USER");
  env.collectedBody = request.body.get();
}

// The page file, when SCRIPT_FILENAME names a page inside the document root.
std::optional<std::string> pageFile(const FastCgiSite &site, const fcgi::Request &request) {
  std::optional<std::string_view> script = param(request, "SCRIPT_FILENAME");
  if (!script || script->empty()) return std::nullopt;
  std::error_code error;
  fs::path root = fs::canonical(site.documentRoot, error);
  if (error) return std::nullopt;
  fs::path file = fs::canonical(fs::path(*script), error);
  if (error || !fs::is_regular_file(file, error)) return std::nullopt;
  auto [rootEnd, fileAt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  std::string path = file.string();
  if (rootEnd != root.end() || !equalsIgnoringCase(fs::path(path).extension().string(), ".kvx")) return std::nullopt;
  return path;
}

// A body larger than the worker keeps: no page gets part of it.
constexpr char kBodyTooLarge[] =
    "Status: 413 Request Entity Too Large\r\nContent-Type: text/html\r\n\r\n"
    "<HTML><HEAD><TITLE>413 Request Entity Too Large</TITLE></HEAD><BODY><H1>Request Entity Too Large</H1>"
    "</BODY></HTML>";

} // namespace

void runFastCgiRequest(const FastCgiSite &site, const fcgi::Request &request, std::string &out) {
  StdoutWriter writer{out, request.requestId, {}, false};
  if (request.bodyOverflow) {
    fcgi::appendStream(out, fcgi::RecordType::STDOUT, request.requestId, kBodyTooLarge);
  } else {
    std::unique_ptr<RequestContext> ctx = createContext();
    Environment &env = *ctx->env;
    env.send = sendRecords;
    env.sendTarget = &writer;
    env.developmentRequests = site.development;
    if (site.running) site.running(ctx.get());
    try {
      fillEnvironment(env, site, request);
      std::optional<std::string> file = pageFile(site, request);
      if (env.method != "GET" && env.method != "POST" && env.method != "PUT") answerBadRequest(*ctx);
      else if (!file) answerNotFound(*ctx);
      else if (!request.bodyFailure.empty()) answerUnavailable(*ctx, kBodyNotStored + request.bodyFailure);
      else runPageFile(*ctx, site.programPath.c_str(), *file);
      flushClient(*ctx);
    } catch (const RequestAborted &) {
      // The request ended early; what it wrote has gone out.
    }
    if (site.running) site.running(nullptr);
    destroyContext(std::move(ctx));
  }
  fcgi::appendStreamEnd(out, fcgi::RecordType::STDOUT, request.requestId);
  fcgi::appendEndRequest(out, request.requestId, 0, fcgi::ProtocolStatus::REQUEST_COMPLETE);
}
