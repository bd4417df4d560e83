// Tokens against cross-site requests: csrf_token and csrf_valid.
//
// A form carries the token its session holds; a post whose token is not the
// session's came from a page of another site. The token is random, made once
// per session and kept among its variables, so every form of the session
// carries the same one.
#include <openssl/crypto.h>

#include <array>

#include "builtins/arguments.h"
#include "core/context.h"
#include "core/system_random.h"
#include "core/tickets.h"
#include "interp/frame.h"
#include "session/session_builtins.h"
#include "session/session_store.h"

namespace {

constexpr char kNeedsSession[] = "csrf_token needs an open session";
constexpr char kNoRandom[] = "csrf_token cannot read the system's random source";
constexpr char kTokenField[] = "_csrf_token";
constexpr std::size_t kTokenBytes = 32;

// The token the session holds, or null.
const Value *sessionToken(RequestContext &ctx) {
  const Value &scope = interpState(ctx).sessionScope;
  if (scope.type != ValueType::Tuple) return nullptr;
  const Field *field = findField(scope.tuple, internIdent(ctx, kTokenField));
  return field && field->value.type == ValueType::String ? &field->value : nullptr;
}

// csrf_token(): the session's token, made at its first call. Only a session
// that is kept after the request can hold it.
void builtinCsrfToken(RequestContext &ctx, int count, StackSlot *args) {
  if (!sessionOpen(ctx) && !ctx.session->createPending) builtinError(ctx, kNeedsSession);
  if (const Value *token = sessionToken(ctx)) return setResult(args, newStringResult(ctx, bytesOf(*token)));
  std::array<unsigned char, kTokenBytes> bytes;
  if (!systemRandomBytes(bytes)) builtinError(ctx, kNoRandom);
  std::string text = hexText(bytes);
  Value &scope = interpState(ctx).sessionScope;
  if (scope.type != ValueType::Tuple) newTupleValue(ctx, scope);
  StringRef kept = dupString(ctx, text.data(), static_cast<std::uint32_t>(text.size()));
  findOrAddField(ctx, scope.tuple, internIdent(ctx, kTokenField))->value = stringValue(kept.bytes, kept.length);
  setResult(args, newStringResult(ctx, text));
}

// csrf_valid(token): whether token is the session's token; false for Null
// (a form without one) and in a session that holds none.
void builtinCsrfValid(RequestContext &ctx, int count, StackSlot *args) {
  const Value &given = argumentOrNull(ctx, args, 0, ValueType::String);
  const Value *token = sessionToken(ctx);
  bool valid = given.type == ValueType::String && token && given.length == token->length && token->length > 0 &&
               CRYPTO_memcmp(given.bytes, token->bytes, token->length) == 0;
  releaseArguments(ctx, count, args, 0);
  setResult(args, booleanValue(valid));
}

} // namespace

const BuiltinEntry kCsrfBuiltins[] = {
    {"csrf_token", builtinCsrfToken, 0, 0, ""},
    {"csrf_valid", builtinCsrfValid, 1, 1, ""},
    {"", nullptr, 0, 0, nullptr},
};
