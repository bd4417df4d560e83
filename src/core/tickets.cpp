#include "core/tickets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kDigestTextLength = 22;
constexpr size_t kStampLength = 10;

bool wellFormed(std::string_view ticket) {
  return ticket.size() > kDigestTextLength && ticket[kDigestTextLength] == ':';
}

} // namespace

Md5Digest md5Of(std::span<const std::string_view> pieces) {
  Md5Digest digest{};
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  for (std::string_view piece : pieces) EVP_DigestUpdate(md, piece.data(), piece.size());
  EVP_DigestFinal_ex(md, digest.data(), nullptr);
  EVP_MD_CTX_free(md);
  return digest;
}

std::string digestText(const Md5Digest &d) {
  std::string text;
  text.reserve(kDigestTextLength);
  for (size_t i = 0; i < 15; i += 3) {
    unsigned group = d[i] << 16 | d[i + 1] << 8 | d[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 63];
  }
  text += kAlphabet[d[15] >> 2];
  text += kAlphabet[d[15] & 3];
  return text;
}

std::string digestHex(const Md5Digest &digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

std::string signTicket(std::string_view stamped, std::string_view secret) {
  return digestText(md5Of({secret, stamped})) + ":" + std::string(stamped);
}

bool checkTicket(std::string_view ticket, std::string_view secret) {
  if (!wellFormed(ticket)) return false;
  std::string expected = digestText(md5Of({secret, ticket.substr(kDigestTextLength + 1)}));
  // Compared in constant time: how much of a forged signature matched must
  // not show in the answer's timing.
  return CRYPTO_memcmp(expected.data(), ticket.data(), kDigestTextLength) == 0;
}

std::optional<std::string_view> ticketText(std::string_view ticket) {
  if (!wellFormed(ticket)) return std::nullopt;
  size_t start = kDigestTextLength + 1 + kStampLength;
  return start <= ticket.size() ? ticket.substr(start) : std::string_view();
}
