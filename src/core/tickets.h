// Tickets: a text with a time stamp, signed with the server's secret so that
// a later request can tell it came from this server.
//
//   ticket = digestText(MD5(secret + stamped)) ":" stamped
//   stamped = creation time as 10 digits, then the text
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

using Md5Digest = std::array<unsigned char, 16>;

// MD5 over the concatenation of the pieces.
Md5Digest md5Of(std::span<const std::string_view> pieces);
inline Md5Digest md5Of(std::initializer_list<std::string_view> pieces) {
  return md5Of(std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

// The 22-character text of a digest: base64 for the first 15 bytes, then two
// characters for the last one, without padding.
std::string digestText(const Md5Digest &digest);
// 32 lower-case hexadecimal digits.
std::string digestHex(const Md5Digest &digest);

std::string signTicket(std::string_view stamped, std::string_view secret);
bool checkTicket(std::string_view ticket, std::string_view secret);
// The text after the signature, the colon and the time stamp; none when the
// ticket is not well formed.
std::optional<std::string_view> ticketText(std::string_view ticket);
