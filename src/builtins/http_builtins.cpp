// The response head and the request head as pages see them: http_header,
// http_error_header, http_content_type, http_set_cookie, http_location,
// http_expires, http_last_modified, http_empty_document,
// http_request_header, and flush. None of them is refused in secure mode.
//
// The head is sent once, before the page's main code runs; header fields set
// later do not reach the client. Such a call still changes the fields (the
// output formats read the content type), and says that it came too late: a
// line in the error log, and for a client that may debug an HTML page an
// HTML comment where the call stands, so the page itself stays as it was.
#include <optional>
#include <string_view>

#include <string>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "core/abort.h"
#include "core/context.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/general.h"
#include "core/pool.h"
#include "core/positions.h"
#include "core/runtime_error.h"

namespace {

constexpr char kLineBreakInHeader[] = "HTTP header fields must not contain line breaks";

using HeaderSetter = void (*)(RequestContext &ctx, std::optional<std::string_view> value);

// A comment ends at the first "--" in it.
std::string commentText(std::string text) {
  for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at)) text.replace(at, 2, "-");
  return text;
}

// The call of `builtin` that is running sets a part of the head; nothing
// when the head is still to be sent.
void noteLateHead(RequestContext &ctx, const char *builtin) {
  if (!ctx.env->headSent) return;
  Position at = runPosition(ctx);
  std::string line = std::to_string(at.line);
  std::string text = std::string(builtin) + " has no effect: the response head was already sent";
  writeErrorLog(ctx, text + " (" + sourceFileName(ctx, at.file) + ", line " + line +
                         "); set the head in the _Init of a class the page uses");
  if (!ctx.env->htmlContent || !debuggingAllowed(ctx)) return;
  // The page's own file goes without its name: the visitor knows which page it is.
  const SourceFile *source = sourceFile(ctx, at.file);
  std::string where = source && source->includeName ? "line " + line + " of " + source->includeName : "line " + line;
  sinkPutString(ctx, ("<!-- korvex: " + commentText(text + " (" + where + ")") + " -->").c_str());
}

// A text for the response head. A line break (or a NUL) would end the field
// early and let the rest of the text, often form input, add fields or a
// body of its own.
std::string_view headerText(RequestContext &ctx, StackSlot *args, int index) {
  std::string_view text = bytesOf(argument(ctx, args, index, ValueType::String));
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    builtinError(ctx, kLineBreakInHeader);
  return text;
}

// The optional header text in argument `index`; none when the call has no
// such argument.
std::optional<std::string_view> optionalText(RequestContext &ctx, int count, StackSlot *args, int index) {
  if (index >= count) return std::nullopt;
  return headerText(ctx, args, index);
}

void finishWithNull(RequestContext &ctx, int count, StackSlot *args) {
  releaseArguments(ctx, count, args, 0);
  setResult(args, nullValue());
}

// http_header(name [, value]), http_error_header(name [, value]): sets the
// field, or removes it without a value.
template <const char *builtin> void builtinHttpHeader(RequestContext &ctx, int count, StackSlot *args) {
  noteLateHead(ctx, builtin);
  std::string_view name = headerText(ctx, args, 0);
  setResponseHeader(ctx, name, optionalText(ctx, count, args, 1));
  finishWithNull(ctx, count, args);
}

// The media type without its parameters ("text/html; charset=x" is HTML).
bool isHtmlType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return equalsIgnoringCase(type, "text/html");
}

// http_content_type([type])
void builtinHttpContentType(RequestContext &ctx, int count, StackSlot *args) {
  noteLateHead(ctx, "http_content_type");
  std::optional<std::string_view> type = optionalText(ctx, count, args, 0);
  setContentType(ctx, type);
  ctx.env->htmlContent = type && isHtmlType(*type);
  finishWithNull(ctx, count, args);
}

// http_set_cookie([value]), http_last_modified([date]): the field of the
// setter, removed without an argument.
template <HeaderSetter setter, const char *builtin>
void builtinFixedHeader(RequestContext &ctx, int count, StackSlot *args) {
  noteLateHead(ctx, builtin);
  setter(ctx, optionalText(ctx, count, args, 0));
  finishWithNull(ctx, count, args);
}

// http_location([url]): with a URL the answer becomes a redirect (302);
// without one the field goes and so does the redirect, since a 302 without
// a Location leads nowhere.
void builtinHttpLocation(RequestContext &ctx, int count, StackSlot *args) {
  noteLateHead(ctx, "http_location");
  std::optional<std::string_view> url = optionalText(ctx, count, args, 0);
  setLocation(ctx, url);
  ctx.page.redirect = url.has_value();
  finishWithNull(ctx, count, args);
}

// http_expires([date]): an expiry date replaces the field "pragma".
void builtinHttpExpires(RequestContext &ctx, int count, StackSlot *args) {
  noteLateHead(ctx, "http_expires");
  setExpires(ctx, optionalText(ctx, count, args, 0));
  setResponseHeader(ctx, "pragma", std::nullopt);
  finishWithNull(ctx, count, args);
}

// http_empty_document(): the answer is an empty document.
void builtinHttpEmptyDocument(RequestContext &ctx, int, StackSlot *args) {
  noteLateHead(ctx, "http_empty_document");
  ctx.page.emptyDocument = true;
  setResult(args, nullValue());
}

Value textValue(RequestContext &ctx, std::string_view text) {
  StringRef s = dupString(ctx, text.data(), static_cast<std::uint32_t>(text.size()));
  return stringValue(s.bytes, s.length);
}

// The request's header fields as a tuple: one String field per header name.
Value requestHeaderTuple(RequestContext &ctx) {
  const auto &fields = ctx.env->requestHeaders.fields;
  Value result;
  Tuple *t = newTupleValue(ctx, result, static_cast<std::int32_t>(fields.size()) + 1);
  for (const auto &[name, value] : fields) {
    Field *field = findOrAddField(ctx, t, internIdent(ctx, name));
    releaseValue(ctx, field->value);
    field->value = textValue(ctx, value);
  }
  result.flags = kTemporary;
  return result;
}

// http_request_header([name]): the value of one field (Null when the request
// has none), or all of them as a tuple.
void builtinHttpRequestHeader(RequestContext &ctx, int count, StackSlot *args) {
  std::optional<std::string_view> name;
  if (count > 0) name = bytesOf(argument(ctx, args, 0, ValueType::String));
  Value result;
  if (!name) {
    result = requestHeaderTuple(ctx);
  } else if (std::optional<std::string_view> value = requestHeader(ctx, *name)) {
    result = newStringResult(ctx, *value);
  } else {
    result = nullValue();
  }
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

// flush(): sends what the client buffer holds.
void builtinFlush(RequestContext &ctx, int, StackSlot *args) {
  flushClient(ctx);
  setResult(args, nullValue());
}

constexpr char kSetCookie[] = "http_set_cookie";
constexpr char kLastModified[] = "http_last_modified";
constexpr char kHeader[] = "http_header";
constexpr char kErrorHeader[] = "http_error_header";

} // namespace

extern const BuiltinEntry kHttpBuiltins[] = {
    {"flush", builtinFlush, 0, 0, ""},
    {"http_content_type", builtinHttpContentType, 0, 1, ""},
    {"http_set_cookie", builtinFixedHeader<setCookieHeader, kSetCookie>, 0, 1, ""},
    {"http_location", builtinHttpLocation, 0, 1, ""},
    {"http_expires", builtinHttpExpires, 0, 1, ""},
    {"http_last_modified", builtinFixedHeader<setLastModified, kLastModified>, 0, 1, ""},
    {"http_request_header", builtinHttpRequestHeader, 0, 1, ""},
    {"http_empty_document", builtinHttpEmptyDocument, 0, 0, ""},
    {"http_header", builtinHttpHeader<kHeader>, 1, 2, ""},
    {"http_error_header", builtinHttpHeader<kErrorHeader>, 1, 2, ""},
    {"", nullptr, 0, 0, nullptr},
};

bool setsResponseHead(std::string_view name) {
  constexpr std::string_view kHeadSetters[] = {kHeader,           kErrorHeader,   "http_content_type",
                                               kSetCookie,        "http_location", "http_expires",
                                               kLastModified,     "http_empty_document"};
  for (std::string_view setter : kHeadSetters)
    if (equalsIgnoringCase(name, setter)) return true;
  return false;
}
