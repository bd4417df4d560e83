#include "server/form_input.h"

#include <algorithm>
#include <cstring>

#include "builtins/json_text.h"
#include "core/body.h"
#include "core/context.h"
#include "core/form_fields.h"
#include "core/general.h"
#include "core/pool.h"
#include "core/runtime_error.h"
#include "frontend/input_source.h"
#include "interp/frame.h"
#include "server/multipart.h"

namespace {

// A lying Content-Length must not reserve memory the body never fills: the
// first reservation is capped; once bytes fill it, the buffer grows eightfold
// towards the announced length (every growth copies what arrived so far, and
// the old buffer stays in the pool).
constexpr std::size_t kFirstReservation = 1 << 20;
constexpr std::size_t kGrowthFactor = 8;

std::size_t grownCapacity(std::size_t capacity, std::size_t expected) {
  std::size_t larger = capacity * kGrowthFactor;
  if (expected > capacity && expected < larger) larger = expected;
  return std::min<std::size_t>(larger, kMaxStringLength);
}

// A POST or PUT whose Content-Type is application/json, with or without
// parameters ("; charset=utf-8").
bool hasJsonBody(RequestContext &ctx) {
  if (!isMethod(ctx, "POST") && !isMethod(ctx, "PUT")) return false;
  std::optional<std::string_view> type = requestHeader(ctx, "Content-Type");
  if (!type) return false;
  std::string_view media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return equalsIgnoringCase(media, "application/json");
}

// The body's value as the field `_json`; a body that is not JSON ends the
// page with the decoder's reason.
void decodeJsonBody(RequestContext &ctx, Tuple *ff, InputBytes input) {
  JsonDecoding json = decodeJson(ctx, std::string_view(input.bytes, input.length));
  if (!json.error.empty()) runtimeError(ctx, poolStrdup(ctx, (kJsonBodyError + json.error).c_str()));
  json.value.flags = 0;
  appendField(ctx, ff, internIdent(ctx, kJsonField))->value = json.value;
}

} // namespace

InputBytes readWholeSource(RequestContext &ctx, std::size_t expected) {
  std::size_t capacity = std::clamp<std::size_t>(expected, 64, kFirstReservation);
  char *bytes = static_cast<char *>(poolAlloc(ctx, capacity + 1));
  std::size_t length = 0;
  for (;;) {
    if (length < capacity) {
      std::size_t n = readInput(ctx, bytes + length, capacity - length);
      if (n == 0) break;
      length += n;
      continue;
    }
    // Full: grow only when the source has more to give.
    char probe[4096];
    std::size_t n = capacity < kMaxStringLength ? readInput(ctx, probe, sizeof probe) : 0;
    if (n == 0) break;
    n = std::min<std::size_t>(n, kMaxStringLength - capacity); // what is kept ends at the longest String
    std::size_t larger = std::max(grownCapacity(capacity, expected), capacity + n);
    bytes = static_cast<char *>(poolDup(ctx, bytes, length, larger + 1));
    capacity = larger;
    std::memcpy(bytes + length, probe, n);
    length += n;
  }
  bytes[length] = '\0';
  return {bytes, length};
}

// cookies -> cookie { ";" [blank] cookie }
// cookie  -> name ["=" value]     name up to "=" or ";", value up to ";", both as sent
void decodeCookies(RequestContext &ctx, Value &ff) {
  Ident cookieIdent = internIdent(ctx, kCookieField);
  removeField(ctx, ff.tuple, cookieIdent);
  openCookieSource(ctx);
  InputBytes header = readWholeSource(ctx, 0);
  closeSource(ctx);
  std::string_view input(header.bytes, header.length);
  Tuple *cookies = nullptr;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t nameEnd = std::min(input.find_first_of("=;", at), input.size());
    std::string_view name = input.substr(at, nameEnd - at);
    std::string_view value;
    at = nameEnd;
    if (at < input.size() && input[at] == '=') {
      std::size_t valueEnd = std::min(input.find(';', ++at), input.size());
      value = input.substr(at, valueEnd - at);
      at = valueEnd;
    }
    if (at < input.size() && input[at] == ';' && ++at < input.size() && input[at] == ' ') ++at;
    if (name.empty()) continue;
    if (!cookies) cookies = newTupleValue(ctx, appendField(ctx, ff.tuple, cookieIdent)->value, 2);
    Field *field = findOrAddField(ctx, cookies, internIdent(ctx, name));
    releaseValue(ctx, field->value);
    field->value = copiedString(ctx, value);
  }
}

Value decodeFormInput(RequestContext &ctx) {
  resetSources(ctx);
  Value ff = makeValue(ValueType::Null);
  Tuple *root = newTupleValue(ctx, ff, kFormCapacity);
  openFormSource(ctx);
  InputBytes input = readWholeSource(ctx, expectedFormLength(ctx));
  resetSources(ctx);

  FormFields fields(ctx, root);
  if (hasJsonBody(ctx)) decodeJsonBody(ctx, root, input);
  else if (!decodeMultipart(fields, input, requestHeader(ctx, "Content-Type")))
    decodeUrlEncoded(fields, std::string_view(input.bytes, input.length));
  decodeCookies(ctx, ff);
  return ff;
}
