// Tickets, digests and password hashes: _ticket_encode, _ticket_decode,
// _ticket_valid, _ticket_close, MD5 and crypt.
//
// A ticket is a text with a time stamp, signed with the option `secret`
// (see tickets.h); the functions that sign or check refuse to work without
// one rather than sign with an empty key anybody can reproduce. Tickets of
// the MD5 form, issued before, are valid only where `md5tickets` says so.
#include <crypt.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "core/configuration.h"
#include "core/context.h"
#include "core/tickets.h"

namespace {

constexpr char kEncodeInSecureMode[] = "Can't encode tickets in secure mode";
constexpr char kEncodeNotString[] = "Argument of ticket_encode must be a string";
constexpr char kDecodeNotString[] = "Argument of ticket_decode must be a string";
constexpr char kNotWellformed[] = "Argument of ticket_decode isn't a wellformed ticket";
constexpr char kNoSecret[] = "Option secret is not set in korvex.ini";
constexpr char kMd5NotString[] = "Argument of MD5 must be a string";
constexpr char kMd5Form[] = "MD5 functions supports base 64 and 16 only";
constexpr char kCryptSalt[] = "Invalid salt for crypt";
constexpr char kCryptTooLong[] = "Text of crypt is too long";
constexpr char kCryptNoSalt[] = "crypt could not make a salt";

constexpr std::int32_t kDigestTextForm = 64;
constexpr std::int32_t kHexForm = 16;

const Configuration *configuration(RequestContext &ctx) { return ctx.env ? ctx.env->configuration : nullptr; }

// The option `secret`; a page that signs or checks without one ends here.
std::string_view requiredSecret(RequestContext &ctx) {
  const Configuration *config = configuration(ctx);
  std::optional<std::string_view> secret = config ? config->text(Option::Secret) : std::nullopt;
  if (!secret || secret->empty()) builtinError(ctx, kNoSecret);
  return *secret;
}

void finish(RequestContext &ctx, int count, StackSlot *args, const Value &result) {
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

// _ticket_encode(text): the ticket of text, stamped with the current time.
void builtinTicketEncode(RequestContext &ctx, int count, StackSlot *args) {
  const Configuration *config = configuration(ctx);
  if (!config || config->on(Option::Secure)) builtinError(ctx, kEncodeInSecureMode);
  if (args[0].value.type != ValueType::String) builtinError(ctx, kEncodeNotString);
  std::string_view secret = requiredSecret(ctx);
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "%010lld", static_cast<long long>(std::time(nullptr)));
  std::string stamped = std::string(stamp) + std::string(bytesOf(args[0].value));
  std::string ticket = signTicket(stamped, secret, TicketUse::Page);
  finish(ctx, count, args, newStringResult(ctx, ticket));
}

// _ticket_decode(ticket): the text, without checking the signature.
void builtinTicketDecode(RequestContext &ctx, int count, StackSlot *args) {
  if (args[0].value.type != ValueType::String) builtinError(ctx, kDecodeNotString);
  std::optional<std::string_view> text = ticketText(bytesOf(args[0].value));
  if (!text) builtinError(ctx, kNotWellformed);
  Value result = newStringResult(ctx, *text);
  finish(ctx, count, args, result);
}

bool ticketValid(RequestContext &ctx, std::string_view ticket) {
  std::string_view secret = requiredSecret(ctx);
  if (ticketForm(ticket) == TicketForm::Md5)
    return configuration(ctx)->on(Option::Md5tickets) && checkMd5Ticket(ticket, secret);
  return checkTicket(ticket, secret, TicketUse::Page);
}

// _ticket_valid(ticket): well formed and signed with this server's secret.
void builtinTicketValid(RequestContext &ctx, int count, StackSlot *args) {
  bool valid = args[0].value.type == ValueType::String && ticketValid(ctx, bytesOf(args[0].value));
  finish(ctx, count, args, booleanValue(valid));
}

void builtinTicketClose(RequestContext &ctx, int count, StackSlot *args) { setResult(args, nullValue()); }

// MD5(s1, ..., sn): the digest of the Strings' concatenation; an Integer
// among them chooses the form of the result (the last one counts).
void builtinMd5(RequestContext &ctx, int count, StackSlot *args) {
  std::vector<std::string_view> pieces;
  std::int32_t form = kDigestTextForm;
  for (int i = 0; i < count; ++i) {
    const Value &v = args[i].value;
    if (v.type == ValueType::String) pieces.push_back(bytesOf(v));
    else if (v.type == ValueType::Integer) form = v.integer;
    else builtinError(ctx, kMd5NotString);
  }
  if (form != kDigestTextForm && form != kHexForm) builtinError(ctx, kMd5Form);
  Md5Digest digest = md5Of(pieces);
  std::string text = form == kHexForm ? digestHex(digest) : digestText(digest);
  finish(ctx, count, args, newStringResult(ctx, text));
}

// The C library's crypt with a setting ("$6$salt$", "$y$..."); a fresh
// random one when the page gives none.
std::string cryptSetting(RequestContext &ctx, int count, StackSlot *args) {
  if (count > 1) return std::string(searchText(args[1].value));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting)) builtinError(ctx, kCryptNoSalt);
  return setting;
}

// crypt(s [, salt]): the one-way hash of s, in the form crypt(s, hash)
// reproduces, so a stored hash checks a password without keeping it.
void builtinCrypt(RequestContext &ctx, int count, StackSlot *args) {
  if (args[0].value.type != ValueType::String) checkArgType(ctx, ValueType::String, 0);
  if (count > 1 && args[1].value.type != ValueType::String) checkArgType(ctx, ValueType::String, 1);
  std::string phrase(searchText(args[0].value));
  if (phrase.size() >= CRYPT_MAX_PASSPHRASE_SIZE) builtinError(ctx, kCryptTooLong);
  std::string setting = cryptSetting(ctx, count, args);
  auto data = std::make_unique<crypt_data>();
  const char *hash = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (!hash) builtinError(ctx, kCryptSalt);
  Value result = newStringResult(ctx, hash);
  finish(ctx, count, args, result);
}

} // namespace

extern const BuiltinEntry kTicketBuiltins[] = {
    {"_ticket_encode", builtinTicketEncode, 1, 1, ""},
    {"_ticket_decode", builtinTicketDecode, 1, 1, ""},
    {"_ticket_valid", builtinTicketValid, 1, 1, ""},
    {"_ticket_close", builtinTicketClose, 0, 0, ""},
    {"MD5", builtinMd5, 1, kNoUpperBound, ""},
    {"", nullptr, 0, 0, nullptr},
};

extern const BuiltinEntry kCryptBuiltins[] = {
    {"crypt", builtinCrypt, 1, 2, ""},
    {"", nullptr, 0, 0, nullptr},
};
