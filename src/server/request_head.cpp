#include "server/request_head.h"

#include <cstring>

#include "core/context.h"
#include "core/environment.h"
#include "core/general.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isNonBlank(char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; }

// A cursor over the head text; the text ends at the received length or at
// the first NUL, whichever comes first.
struct HeadScanner {
  std::string_view text;
  size_t at = 0;

  bool atEnd() const { return at >= text.size(); }
  char peek() const { return atEnd() ? '\0' : text[at]; }
  void skipBlanks() {
    while (!atEnd() && isBlank(text[at])) ++at;
  }
  std::string_view takeNonBlank() {
    size_t start = at;
    while (!atEnd() && isNonBlank(text[at])) ++at;
    return text.substr(start, at - start);
  }
  // An optional CR, then an optional LF; at least one of them.
  bool takeLineEnd() {
    size_t start = at;
    if (peek() == '\r') ++at;
    if (peek() == '\n') ++at;
    return at > start;
  }
};

std::string_view nameOfHeader(std::string_view name) { return name.substr(0, name.size() - 1); }

void storeKnownHeader(Environment &env, std::string_view name, std::string_view value) {
  struct Known {
    const char *name;
    std::optional<std::string_view> Environment::*field;
  };
  static constexpr Known kKnown[] = {
      {"Accept:", &Environment::accept},         {"User-Agent:", &Environment::userAgent},
      {"Accept-Language:", &Environment::acceptLanguage}, {"Cookie:", &Environment::cookie},
      {"Content-Length:", &Environment::contentLength},   {"Referer:", &Environment::referer},
  };
  for (const Known &known : kKnown) {
    if (equalsIgnoringCase(name, known.name)) {
      env.*known.field = value;
      return;
    }
  }
  if (equalsIgnoringCase(name, "Host:")) env.serverName = std::string(value.substr(0, value.find(':')));
}

void addRequestHeader(Environment &env, std::string_view name, std::string_view value) {
  auto &fields = env.requestHeaders.fields;
  for (auto &field : fields) {
    if (equalsIgnoringCase(field.first, name)) {
      field.second.assign(value);
      return;
    }
  }
  fields.emplace_back(std::string(name), std::string(value));
}

// Method, URL path, optional query string and protocol on the first line;
// then "Name: value" lines up to the blank line. `line` holds what was read
// even when the head turns out malformed; `onHeader` sees each header line as
// it is read. The result is the offset of the body, none for a malformed head.
template <typename OnHeader>
std::optional<size_t> scanRequestHead(std::string_view text, RequestLine &line, OnHeader onHeader) {
  HeadScanner scan{text};

  scan.skipBlanks();
  line.method = scan.takeNonBlank();
  if (line.method != "GET" && line.method != "HEAD" && line.method != "POST" && line.method != "PUT") return std::nullopt;

  scan.skipBlanks();
  size_t urlStart = scan.at;
  while (!scan.atEnd() && scan.peek() != '?' && isNonBlank(scan.peek())) ++scan.at;
  line.urlPath = scan.text.substr(urlStart, scan.at - urlStart);
  // A path is appended to a document root: only one that starts at its "/"
  // stays inside it.
  if (!line.urlPath.starts_with('/')) return std::nullopt;

  if (scan.peek() == '?') {
    size_t queryStart = scan.at + 1;
    size_t queryEnd = scan.text.find(" HTTP/", queryStart);
    if (queryEnd == std::string_view::npos) return std::nullopt;
    line.queryString = scan.text.substr(queryStart, queryEnd - queryStart);
    // The query goes back into heads (the compile redirect's Location): a
    // line end in it would start a header line of the client's making.
    if (line.queryString->find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    scan.at = queryEnd;
  }

  scan.skipBlanks();
  line.protocol = scan.takeNonBlank();
  if (line.protocol.empty() || !scan.takeLineEnd()) return std::nullopt;

  while (!scan.atEnd() && scan.peek() != '\r' && scan.peek() != '\n') {
    std::string_view name = scan.takeNonBlank();
    if (name.empty() || !isBlank(scan.peek())) return std::nullopt;
    scan.skipBlanks();
    size_t valueStart = scan.at;
    while (!scan.atEnd() && scan.peek() != '\r' && scan.peek() != '\n') ++scan.at;
    std::string_view value = scan.text.substr(valueStart, scan.at - valueStart);
    if (!scan.takeLineEnd()) return std::nullopt;
    onHeader(name, value);
  }
  scan.takeLineEnd();
  return scan.at;
}

// The text ends at the received length or at the first NUL.
std::string_view headText(const char *head, size_t length) { return {head, strnlen(head, length)}; }

} // namespace

void storeRequestHeader(Environment &env, std::string_view name, std::string_view value) {
  storeKnownHeader(env, std::string(name) + ":", value);
  addRequestHeader(env, name, value);
}

bool parseRequestHead(RequestContext &ctx, const char *head, size_t length) {
  Environment &env = *ctx.env;
  RequestLine line;
  std::optional<size_t> bodyStart =
      scanRequestHead(headText(head, length), line, [&env](std::string_view name, std::string_view value) {
        storeKnownHeader(env, name, value);
        addRequestHeader(env, nameOfHeader(name), value);
      });
  env.method = line.method;
  env.urlPath = line.urlPath;
  env.queryString = line.queryString;
  env.protocol = line.protocol;
  if (!bodyStart) return false;
  env.bodyPosition = head + *bodyStart;
  env.bodyEnd = head + length;
  return true;
}

std::optional<HeadSummary> summarizeHead(const char *head, size_t length) {
  HeadSummary summary;
  std::optional<size_t> bodyStart =
      scanRequestHead(headText(head, length), summary.line, [&summary](std::string_view name, std::string_view value) {
        if (equalsIgnoringCase(name, "Content-Length:")) summary.contentLength = value;
      });
  if (!bodyStart) return std::nullopt;
  summary.bodyStart = *bodyStart;
  return summary;
}
