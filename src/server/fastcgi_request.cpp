#include "server/fastcgi_request.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/environment.h"
#include "core/fixed_answers.h"
#include "core/general.h"
#include "server/request.h"
#include "server/request_driver.h"
#include "server/request_head.h"

namespace fs = std::filesystem;

namespace {

// The answer as STDOUT records, gathered up to kAnswerPiece bytes and then
// handed to the writer. The head is turned from HTTP into CGI on the way:
// its status line becomes the Status field, and its Connection field goes,
// since the web server keeps or closes its own client's connection.
class CgiAnswer {
public:
  CgiAnswer(std::uint16_t requestId, const RecordWriter &writer) : requestId_(requestId), writer_(writer) {}

  // False once the writer failed.
  bool write(std::string_view bytes) {
    std::string head;
    while (inHead_ && !bytes.empty()) {
      std::size_t end = bytes.find('\n');
      std::size_t taken = end == std::string_view::npos ? bytes.size() : end + 1;
      line_.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      if (end == std::string_view::npos) break;
      takeHeadLine(head);
    }
    fcgi::appendStream(pending_, fcgi::RecordType::STDOUT, requestId_, head);
    fcgi::appendStream(pending_, fcgi::RecordType::STDOUT, requestId_, bytes);
    return pending_.size() < kAnswerPiece || send();
  }
  // The end of the stream and of the request go out with what is gathered;
  // false when the writer failed now or before.
  bool finish() {
    if (failed_) return false;
    fcgi::appendStream(pending_, fcgi::RecordType::STDOUT, requestId_, line_);
    fcgi::appendStreamEnd(pending_, fcgi::RecordType::STDOUT, requestId_);
    fcgi::appendEndRequest(pending_, requestId_, 0, fcgi::ProtocolStatus::REQUEST_COMPLETE);
    return send();
  }

private:
  // A whole line of the head, in `line_`, appended to `head` as CGI has it.
  void takeHeadLine(std::string &head) {
    std::string_view line = line_;
    if (firstLine_ && (line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 "))) {
      head += "Status: ";
      line.remove_prefix(9);
    }
    firstLine_ = false;
    inHead_ = line != "\r\n" && line != "\n";
    std::size_t colon = line.find(':');
    if (!inHead_ || colon == std::string_view::npos || !equalsIgnoringCase(line.substr(0, colon), "Connection"))
      head += line;
    line_.clear();
  }
  bool send() {
    failed_ = failed_ || !writer_(pending_);
    pending_.clear();
    return !failed_;
  }

  std::uint16_t requestId_;
  const RecordWriter &writer_;
  std::string pending_; // records not yet handed to the writer
  std::string line_;    // a line of the head until its end has come
  bool firstLine_ = true, inHead_ = true, failed_ = false;
};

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

// Apache's mod_proxy_fcgi names the file after the backend it sends to,
// "proxy:fcgi://HOST:PORT/srv/site/page.kvx": the file is the path part.
std::string_view scriptPath(std::string_view script) {
  constexpr std::string_view kApacheProxy = "proxy:fcgi://";
  if (!script.starts_with(kApacheProxy)) return script;
  std::size_t path = script.find('/', kApacheProxy.size());
  return path == std::string_view::npos ? std::string_view() : script.substr(path);
}

// The page file, when SCRIPT_FILENAME names a page inside the document root.
std::optional<std::string> pageFile(const FastCgiSite &site, const fcgi::Request &request) {
  std::string_view script = scriptPath(param(request, "SCRIPT_FILENAME").value_or(""));
  if (script.empty()) return std::nullopt;
  std::error_code error;
  fs::path root = fs::canonical(site.documentRoot, error);
  if (error) return std::nullopt;
  fs::path file = fs::canonical(fs::path(script), error);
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

// A page answers PUT as it answers POST (a JSON body arrives in ff._json):
// behind a web server there is no file store.
bool methodServed(std::string_view method) {
  return method == "GET" || method == "POST" || method == "HEAD" || method == "PUT";
}

void answerRequest(RequestContext &ctx, const FastCgiSite &site, const fcgi::Request &request) {
  Environment &env = *ctx.env;
  env.developmentRequests = site.development;
  fillEnvironment(env, site, request);
  std::optional<std::string> file = pageFile(site, request);
  if (!methodServed(env.method)) answerBadRequest(ctx);
  else if (!file) answerNotFound(ctx);
  else if (!request.bodyFailure.empty()) answerUnavailable(ctx, kBodyNotStored + request.bodyFailure);
  else runPageFile(ctx, site.programPath.c_str(), *file);
}

} // namespace

bool runFastCgiRequest(const FastCgiSite &site, const fcgi::Request &request, const RecordWriter &writer) {
  CgiAnswer answer(request.requestId, writer);
  if (request.bodyOverflow) {
    answer.write(kBodyTooLarge);
    return answer.finish();
  }
  RequestFrontEnd frontEnd{
      .program = "korvexd",
      .send = [&answer](const char *bytes, size_t length) {
        return answer.write({bytes, length}) ? static_cast<long>(length) : -1L;
      },
      .answer = [&](RequestContext &ctx) { answerRequest(ctx, site, request); },
      .uri = [&request] { return std::string(param(request, "REQUEST_URI").value_or("")); },
      .running = site.running,
      .slowProfiles = site.slowProfiles ? &*site.slowProfiles : nullptr,
  };
  driveRequest(frontEnd);
  return answer.finish();
}
