// Tickets: a text with a time stamp, signed with the server's secret so that
// a later request can tell it came from this server.
//
//   ticket  = signature ":" stamped
//   stamped = creation time as 10 digits, then the text
//
// The signature is the 43-character text of HMAC-SHA256 over the stamped
// text, under a key derived from `secret` for one use: page tickets, or the
// debug cookie, so that neither is ever valid as the other. Tickets issued
// before carry the 22-character text of MD5(secret + stamped); that form can
// be extended without the secret (MD5's length extension) and is checked
// only where a site still honours it. Neither signature holds a colon, so the
// colon's offset (22 or 43) tells the two forms apart.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

using Md5Digest = std::array<unsigned char, 16>;
using Sha256Digest = std::array<unsigned char, 32>;

// MD5 and SHA-256 over the concatenation of the pieces.
Md5Digest md5Of(std::span<const std::string_view> pieces);
inline Md5Digest md5Of(std::initializer_list<std::string_view> pieces) {
  return md5Of(std::span<const std::string_view>(pieces.begin(), pieces.size()));
}
Sha256Digest sha256Of(std::initializer_list<std::string_view> pieces);

// The 22-character text of a digest: base64 for the first 15 bytes, then two
// characters for the last one, without padding.
std::string digestText(const Md5Digest &digest);
// 32 lower-case hexadecimal digits.
std::string digestHex(const Md5Digest &digest);
// Lower-case hexadecimal digits, two per byte.
std::string hexText(std::span<const unsigned char> bytes);

enum class TicketUse { Page, DebugCookie };
enum class TicketForm { Hmac, Md5, Malformed };

std::string signTicket(std::string_view stamped, std::string_view secret, TicketUse use);
TicketForm ticketForm(std::string_view ticket);
// A ticket of the HMAC form signed for `use`.
bool checkTicket(std::string_view ticket, std::string_view secret, TicketUse use);
// A ticket of the MD5 form.
bool checkMd5Ticket(std::string_view ticket, std::string_view secret);
// The text after the signature, the colon and the time stamp; none when the
// ticket is not well formed.
std::optional<std::string_view> ticketText(std::string_view ticket);
// The time stamp in seconds since 1970; none when it is not 10 digits.
std::optional<std::int64_t> ticketStamp(std::string_view ticket);
