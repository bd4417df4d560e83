#include "core/tickets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kMd5TextLength = 22;
constexpr size_t kHmacTextLength = 43;
constexpr size_t kStampLength = 10;

// What each key is for; a key made for one label signs nothing valid under
// another.
std::string_view keyLabel(TicketUse use) {
  return use == TicketUse::Page ? "korvex page ticket" : "korvex debug cookie";
}

Sha256Digest hmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest mac{};
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
       data.size(), mac.data(), &length);
  return mac;
}

std::string_view asText(const Sha256Digest &bytes) {
  return std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// Base64 without padding.
std::string base64Text(std::span<const unsigned char> bytes) {
  std::string text;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 63];
  }
  if (size_t rest = bytes.size() - i) {
    unsigned group = bytes[i] << 16 | (rest > 1 ? bytes[i + 1] << 8 : 0);
    for (size_t c = 0; c <= rest; ++c) text += kAlphabet[(group >> (18 - 6 * c)) & 63];
  }
  return text;
}

std::string hmacSignature(std::string_view stamped, std::string_view secret, TicketUse use) {
  Sha256Digest key = hmacSha256(secret, keyLabel(use));
  return base64Text(hmacSha256(asText(key), stamped));
}

size_t signatureLength(std::string_view ticket) {
  return ticketForm(ticket) == TicketForm::Md5 ? kMd5TextLength : kHmacTextLength;
}

// Compared in constant time: how much of a forged signature matched must
// not show in the answer's timing.
bool sameSignature(const std::string &expected, std::string_view ticket) {
  return CRYPTO_memcmp(expected.data(), ticket.data(), expected.size()) == 0;
}

template <class Digest>
Digest digestOf(const EVP_MD *type, std::span<const std::string_view> pieces) {
  Digest digest{};
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, type, nullptr);
  for (std::string_view piece : pieces) EVP_DigestUpdate(md, piece.data(), piece.size());
  EVP_DigestFinal_ex(md, digest.data(), nullptr);
  EVP_MD_CTX_free(md);
  return digest;
}

} // namespace

Md5Digest md5Of(std::span<const std::string_view> pieces) { return digestOf<Md5Digest>(EVP_md5(), pieces); }

Sha256Digest sha256Of(std::initializer_list<std::string_view> pieces) {
  return digestOf<Sha256Digest>(EVP_sha256(), std::span(pieces.begin(), pieces.size()));
}

std::string digestText(const Md5Digest &d) {
  // Base64 of the first 15 bytes, then the last byte's high six bits and its
  // low two as characters of their own.
  std::string text = base64Text(std::span(d).first(15));
  text += kAlphabet[d[15] >> 2];
  text += kAlphabet[d[15] & 3];
  return text;
}

std::string hexText(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

std::string digestHex(const Md5Digest &digest) { return hexText(digest); }

std::string signTicket(std::string_view stamped, std::string_view secret, TicketUse use) {
  return hmacSignature(stamped, secret, use) + ":" + std::string(stamped);
}

TicketForm ticketForm(std::string_view ticket) {
  if (ticket.size() > kMd5TextLength && ticket[kMd5TextLength] == ':') return TicketForm::Md5;
  if (ticket.size() > kHmacTextLength && ticket[kHmacTextLength] == ':') return TicketForm::Hmac;
  return TicketForm::Malformed;
}

bool checkTicket(std::string_view ticket, std::string_view secret, TicketUse use) {
  if (ticketForm(ticket) != TicketForm::Hmac) return false;
  return sameSignature(hmacSignature(ticket.substr(kHmacTextLength + 1), secret, use), ticket);
}

bool checkMd5Ticket(std::string_view ticket, std::string_view secret) {
  if (ticketForm(ticket) != TicketForm::Md5) return false;
  return sameSignature(digestText(md5Of({secret, ticket.substr(kMd5TextLength + 1)})), ticket);
}

std::optional<std::string_view> ticketText(std::string_view ticket) {
  if (ticketForm(ticket) == TicketForm::Malformed) return std::nullopt;
  size_t start = signatureLength(ticket) + 1 + kStampLength;
  return start <= ticket.size() ? ticket.substr(start) : std::string_view();
}

std::optional<std::int64_t> ticketStamp(std::string_view ticket) {
  if (ticketForm(ticket) == TicketForm::Malformed) return std::nullopt;
  std::string_view stamp = ticket.substr(signatureLength(ticket) + 1).substr(0, kStampLength);
  if (stamp.size() != kStampLength) return std::nullopt;
  std::int64_t seconds = 0;
  for (char c : stamp) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}
