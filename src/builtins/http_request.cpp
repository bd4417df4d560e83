// Outgoing HTTP: http_request(method, url, body, headers, timeout).
//
// The request goes out through libcurl with the certificates checked, only
// to http and https URLs, to the hosts the option `httpallow` lists (all
// when it is empty), within a timeout for the whole exchange, and the answer
// may not exceed the option `httpanswerlimit` (KB). Redirects are not
// followed: the page sees the answer with its Location and decides, and a
// redirect cannot lead past `httpallow`.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/general.h"
#include "core/pool.h"

namespace {

constexpr char kBadMethod[] = "Method of http_request must be a word of capital letters";
constexpr char kBadUrl[] = "URL of http_request must be an http or https URL";
constexpr char kHostNotAllowed[] = "Host not allowed by httpallow:";
constexpr char kBadTimeout[] = "Timeout of http_request must be between 1 and 60 seconds";
constexpr char kBadHeader[] = "Headers of http_request must be Strings without line breaks";
constexpr char kAnswerTooLarge[] = "Answer of http_request exceeds httpanswerlimit";
constexpr char kTimedOut[] = "http_request timed out";
constexpr char kFailed[] = "http_request failed:";

constexpr std::int32_t kDefaultTimeout = 10;
constexpr std::int32_t kLongestTimeout = 60;
constexpr int kDefaultAnswerLimitKB = 10 * 1024;

struct EasyFree {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

const Configuration *configuration(RequestContext &ctx) { return ctx.env ? ctx.env->configuration : nullptr; }

// What came back, and how much of it the limit still allows.
struct Answer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::size_t room;
  bool tooLarge = false;
};

bool take(Answer &answer, std::size_t n) {
  if (n > answer.room) {
    answer.tooLarge = true;
    return false;
  }
  answer.room -= n;
  return true;
}

std::size_t onBody(char *data, std::size_t size, std::size_t n, void *to) {
  auto &answer = *static_cast<Answer *>(to);
  if (!take(answer, size * n)) return 0;
  answer.body.append(data, size * n);
  return size * n;
}

// A status line starts the headers afresh (after a 100 Continue); names are
// kept in lower case, a repeated field joined to the first with ", ".
std::size_t onHeader(char *data, std::size_t size, std::size_t n, void *to) {
  auto &answer = *static_cast<Answer *>(to);
  if (!take(answer, size * n)) return 0;
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) answer.headers.clear();
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string name = asciiLowered(trimmedBlanks(line.substr(0, colon)));
  std::string value(trimmedBlanks(line.substr(colon + 1)));
  for (auto &[known, text] : answer.headers)
    if (known == name) return (text += ", " + value), size * n;
  answer.headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

void checkMethod(RequestContext &ctx, std::string_view method) {
  if (method.empty() || method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos)
    builtinError(ctx, kBadMethod);
}

// The URL's host, once the URL is known to be http or https.
std::string urlHost(RequestContext &ctx, const std::string &url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  char *scheme = nullptr, *host = nullptr;
  bool ok = parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  std::string schemeText = scheme ? scheme : "", hostText = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (!ok || (schemeText != "http" && schemeText != "https")) builtinError(ctx, kBadUrl);
  return hostText;
}

// `httpallow`: host names separated by commas or blanks; none allows all.
void checkHostAllowed(RequestContext &ctx, const std::string &host) {
  const Configuration *config = configuration(ctx);
  std::string_view allowed = config ? config->text(Option::Httpallow).value_or("") : "";
  bool any = false;
  for (std::size_t at = 0; at < allowed.size();) {
    std::size_t end = allowed.find_first_of(", \t", at);
    std::string_view entry = allowed.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!entry.empty() && equalsIgnoringCase(entry, host)) return;
    any = any || !entry.empty();
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (any) builtinErrorWithName(ctx, kHostNotAllowed, host);
}

void addHeaderLine(RequestContext &ctx, std::unique_ptr<curl_slist, ListFree> &list, const std::string &line) {
  if (line.find_first_of("\r\n") != std::string::npos || line.find('\0') != std::string::npos)
    builtinError(ctx, kBadHeader);
  curl_slist *longer = curl_slist_append(list.get(), line.c_str());
  if (!longer) memoryLimitExceeded(ctx);
  list.release();
  list.reset(longer);
}

// The header tuple: a named field is "name: value", an unnamed one a whole
// line "Name: value".
std::unique_ptr<curl_slist, ListFree> headerList(RequestContext &ctx, const Value &headers) {
  std::unique_ptr<curl_slist, ListFree> list;
  if (headers.type != ValueType::Tuple) return list;
  for (std::int32_t i = 0; i < headers.tuple->count; ++i) {
    const Field &field = headers.tuple->fields[i];
    if (field.value.type != ValueType::String) builtinError(ctx, kBadHeader);
    std::string value(bytesOf(field.value));
    addHeaderLine(ctx, list, field.ident ? std::string(identText(ctx, field.ident)) + ": " + value : value);
  }
  return list;
}

std::int32_t timeoutArgument(RequestContext &ctx, int count, StackSlot *args) {
  if (count < 5 || args[4].value.type == ValueType::Null) return kDefaultTimeout;
  std::int32_t seconds = argument(ctx, args, 4, ValueType::Integer).integer;
  if (seconds < 1 || seconds > kLongestTimeout) builtinError(ctx, kBadTimeout);
  return seconds;
}

std::size_t answerLimit(RequestContext &ctx) {
  const Configuration *config = configuration(ctx);
  int kb = config ? config->number(Option::Httpanswerlimit) : kUnsetNumber;
  return static_cast<std::size_t>(kb == kUnsetNumber || kb < 0 ? kDefaultAnswerLimitKB : kb) * 1024;
}

void setRequest(CURL *curl, std::string_view method, const std::string &url, const Value &body, curl_slist *headers,
                std::int32_t seconds, char *errors) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(seconds) * 1000);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (method != "GET" || body.type == ValueType::String)
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  if (body.type == ValueType::String) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.length));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.bytes ? body.bytes : "");
  }
}

Value answerTuple(RequestContext &ctx, const Answer &answer) {
  Value result, headers;
  Tuple *t = newTupleValue(ctx, result, 3);
  Tuple *h = newTupleValue(ctx, headers, static_cast<std::int32_t>(answer.headers.size()));
  for (const auto &[name, value] : answer.headers) {
    StringRef s = dupString(ctx, value.data(), static_cast<std::uint32_t>(value.size()));
    appendField(ctx, h, internIdent(ctx, name))->value = stringValue(s.bytes, s.length);
  }
  appendField(ctx, t, internIdent(ctx, "status"))->value = integerValue(static_cast<std::int32_t>(answer.status));
  appendField(ctx, t, internIdent(ctx, "headers"))->value = headers;
  StringRef body = dupString(ctx, answer.body.data(), static_cast<std::uint32_t>(answer.body.size()));
  appendField(ctx, t, internIdent(ctx, "body"))->value = stringValue(body.bytes, body.length);
  result.flags = kTemporary;
  return result;
}

// http_request(method, url [, body [, headers [, timeout]]]): the answer as
// a tuple of status, headers (named by their lower-case names) and body.
void builtinHttpRequest(RequestContext &ctx, int count, StackSlot *args) {
  refuseInSecureMode(ctx);
  std::string_view method = bytesOf(argument(ctx, args, 0, ValueType::String));
  std::string url(bytesOf(argument(ctx, args, 1, ValueType::String)));
  const Value &body = count > 2 ? argumentOrNull(ctx, args, 2, ValueType::String) : nullValue();
  const Value &headerTuple = count > 3 ? argumentOrNull(ctx, args, 3, ValueType::Tuple) : nullValue();
  std::int32_t seconds = timeoutArgument(ctx, count, args);
  checkMethod(ctx, method);
  checkHostAllowed(ctx, urlHost(ctx, url));
  std::unique_ptr<curl_slist, ListFree> headers = headerList(ctx, headerTuple);

  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) memoryLimitExceeded(ctx);
  char errors[CURL_ERROR_SIZE] = "";
  Answer answer{.room = answerLimit(ctx)};
  setRequest(curl.get(), method, url, body, headers.get(), seconds, errors);
  const Configuration *config = configuration(ctx);
  if (auto caFile = config ? config->text(Option::Httpcafile) : std::nullopt; caFile && !caFile->empty())
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, std::string(*caFile).c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
  CURLcode rc = curl_easy_perform(curl.get());
  if (answer.tooLarge) builtinError(ctx, kAnswerTooLarge);
  if (rc == CURLE_OPERATION_TIMEDOUT) builtinError(ctx, kTimedOut);
  if (rc != CURLE_OK) builtinErrorWithName(ctx, kFailed, *errors ? errors : curl_easy_strerror(rc));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  releaseArguments(ctx, count, args, 0);
  setResult(args, answerTuple(ctx, answer));
}

} // namespace

const BuiltinEntry kHttpRequestBuiltins[] = {
    {"http_request", builtinHttpRequest, 2, 5, ""},
    {"", nullptr, 0, 0, nullptr},
};
