// _ticket_encode, _ticket_decode, _ticket_valid, _ticket_close, MD5 and
// crypt through compiled pages, with the options secret and secure set as a
// korvex.ini would set them.
#define OPENSSL_SUPPRESS_DEPRECATED // the hashes' states, which a forger sets
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "builtin_pages.h"
#include "core/tickets.h"
#include "server/test_server.h"

namespace {

// Makes tickets in one page and decodes or checks them in another, each run with its own options,
// so only the printed ticket passes between them. A ticket is 22 characters of signature, a colon,
// a ten-digit time stamp and then the text; the tests cut and alter tickets at these fixed
// positions. The C++ function checkTicket serves as a second opinion on what the pages produce.
// MD5 and crypt need no options and run as plain pages.
constexpr char kSecret[] = "s3cret";

// A page run with `secret` (none when null) and `secure` (unset when null).
std::string runWith(const char *secret, const char *secure, const std::string &page) {
  // A new fixture for each page keeps the options of one run out of the next.
  ParseFixture fixture;
  if (secret) setOptionFromText(fixture.config, Option::Secret, secret);
  if (secure) setOptionFromText(fixture.config, Option::Secure, secure);
  return runPageIn(fixture, page);
}

// A ticket made by a page of a server with that secret.
std::string ticketFor(const char *secret, const std::string &text) {
  // Encoding is refused unless secure is off, so it is switched off here whatever the later check
  // uses. The text goes unescaped into a page literal and comes back through page output, so it
  // should hold no quotes, backslashes or characters that output escapes, such as <.
  return runWith(secret, "off", "<? _ticket_encode(\"" + text + "\")>");
}

// Plain quotes are enough because a signature consists of letters, digits, + and /.
std::string literal(const std::string &ticket) { return "\"" + ticket + "\""; }

TEST(TicketBuiltins, EncodeSignsAStampedText) {
  long before = static_cast<long>(std::time(nullptr));
  std::string ticket = ticketFor(kSecret, "");
  long after = static_cast<long>(std::time(nullptr));
  ASSERT_EQ(ticket.size(), 54u) << ticket;
  EXPECT_EQ(ticket[43], ':');
  long stamp = std::stol(ticket.substr(44));
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(checkTicket(ticket, kSecret, TicketUse::Page)) << "signed with HMAC-SHA256 under the page key";
  EXPECT_FALSE(checkTicket(ticket, "other", TicketUse::Page));

  std::string withColons = ticketFor(kSecret, "user=a:b:c");
  EXPECT_EQ(withColons.substr(54), "user=a:b:c");
  EXPECT_EQ(runWith(kSecret, "off", "<? _ticket_decode(" + literal(withColons) + ")>"), "user=a:b:c");
  // decoding needs no secret and does not check the signature
  EXPECT_EQ(runWith(nullptr, nullptr, "<? _ticket_decode(" + literal(withColons) + ")>"), "user=a:b:c");
  EXPECT_EQ(runWith(nullptr, nullptr, "<? _ticket_decode(\"" + std::string(22, 'A') + ":0000000000x\")>"), "x");
}

TEST(TicketBuiltins, ValidOnlyWithTheSameSecretAndText) {
  std::string ticket = ticketFor(kSecret, "id=42");
  std::string tamperedText = ticket.substr(0, ticket.size() - 1) + "3";
  std::string tamperedStamp = ticket;
  tamperedStamp[51] = tamperedStamp[51] == '9' ? '8' : '9';
  std::string tamperedSignature = ticket;
  tamperedSignature[0] = tamperedSignature[0] == 'A' ? 'B' : 'A';
  const struct {
    const char *secret;
    std::string argument;
    const char *expected;
  } cases[] = {
      {kSecret, literal(ticket), "true"},
      {"s3cret2", literal(ticket), "false"},
      {kSecret, literal(tamperedText), "false"},
      {kSecret, literal(tamperedStamp), "false"},
      {kSecret, literal(tamperedSignature), "false"},
      {kSecret, literal(ticket.substr(0, 43)), "false"},
      {kSecret, "\"\"", "false"},
      {kSecret, "5", "false"},
      {kSecret, "null", "false"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(runWith(c.secret, nullptr, "<? _ticket_valid(" + c.argument + ")>"), c.expected) << c.argument;
}

// Tickets issued before in the MD5 form read as before, and are valid only
// where the site says it still honours them.
TEST(TicketBuiltins, Md5TicketsAreValidOnlyWhereTheSiteHonoursThem) {
  auto old = [](const char *secret) {
    return literal(digestText(md5Of({secret, "1700000000id=42"})) + ":1700000000id=42");
  };
  const struct {
    const char *md5tickets; // unset when null
    std::string page;
    const char *expected;
  } cases[] = {
      {nullptr, "<? _ticket_valid(" + old(kSecret) + ")>", "false"},
      {"off", "<? _ticket_valid(" + old(kSecret) + ")>", "false"},
      {"on", "<? _ticket_valid(" + old(kSecret) + ")>", "true"},
      {"on", "<? _ticket_valid(" + old("other") + ")>", "false"},
      {nullptr, "<? _ticket_decode(" + old(kSecret) + ")>", "id=42"},
  };
  for (const auto &c : cases) {
    ParseFixture fixture;
    setOptionFromText(fixture.config, Option::Secret, kSecret);
    if (c.md5tickets) setOptionFromText(fixture.config, Option::Md5tickets, c.md5tickets);
    EXPECT_EQ(runPageIn(fixture, c.page), c.expected) << c.page << " md5tickets=" << (c.md5tickets ? c.md5tickets : "");
  }
}

TEST(TicketBuiltins, Refusals) {
  std::string ticket = ticketFor(kSecret, "x");
  // An unset secure counts as on, so encoding needs an explicit off. A missing secret is an error
  // for _ticket_valid too, not a plain false. Decoding refuses a ticket that ends after the
  // signature or has another character in place of the colon.
  const struct {
    const char *secret;
    const char *secure;
    std::string page;
    const char *expected;
  } cases[] = {
      {kSecret, nullptr, "<? _ticket_encode(\"x\")>", "|error: 1/4 Can't encode tickets in secure mode"},
      {kSecret, "on", "<? _ticket_encode(\"x\")>", "|error: 1/4 Can't encode tickets in secure mode"},
      {nullptr, "off", "<? _ticket_encode(\"x\")>", "|error: 1/4 Option secret is not set in korvex.ini"},
      {"", "off", "<? _ticket_encode(\"x\")>", "|error: 1/4 Option secret is not set in korvex.ini"},
      {nullptr, nullptr, "<? _ticket_valid(" + literal(ticket) + ")>",
       "|error: 1/4 Option secret is not set in korvex.ini"},
      {kSecret, "off", "<? _ticket_encode(1)>", "|error: 1/4 Argument of ticket_encode must be a string"},
      {kSecret, "off", "<? _ticket_decode(1)>", "|error: 1/4 Argument of ticket_decode must be a string"},
      {kSecret, "off", "<? _ticket_decode(\"" + std::string(22, 'A') + "\")>",
       "|error: 1/4 Argument of ticket_decode isn't a wellformed ticket"},
      {kSecret, "off", "<? _ticket_decode(\"" + std::string(22, 'A') + ";0000000000x\")>",
       "|error: 1/4 Argument of ticket_decode isn't a wellformed ticket"},
      {kSecret, "off", "<? isnull(_ticket_close())>", "true"},
  };
  for (const auto &c : cases) EXPECT_EQ(runWith(c.secret, c.secure, c.page), c.expected) << c.page;
}

TEST(TicketBuiltins, Md5InBothForms) {
  // RFC 1321 test suite: the hexadecimal digest and its 22-character text
  const struct {
    const char *input;
    const char *hex;
    // Not standard base64 at the end: 20 characters hold the first 15 bytes, then the last byte is
    // split into its upper six and lower two bits. For 0x72 these are 28 and 2, giving "cC".
    const char *text;
  } vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "1B2M2Y8AsgTpgAmY7PhCfC"},
      {"a", "0cc175b9c0f1b6a831c399e269772661", "DMF1ucDxtqgxw5niaXcmYB"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "kAFQmDzST7DWlj99KOF/cC"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "+WtpfXy3k41SWi8xqvFh0A"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", "w/zT12GS5AB9+0lsymfhOD"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
       "0XSrmNJ32fWlYRwsn0GdnD"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", "V+30oivjyVWsSdouIQe2eC"},
  };
  for (const auto &v : vectors) {
    std::string input = std::string("\"") + v.input + "\"";
    EXPECT_EQ(runPage("<? MD5(" + input + ", 16)>"), v.hex) << v.input;
    EXPECT_EQ(runPage("<? MD5(" + input + ")>"), v.text) << v.input;
    // Base 64 is the default, so naming it must change nothing.
    EXPECT_EQ(runPage("<? MD5(" + input + ", 64)>"), v.text) << v.input;
  }

  // An Integer selects the base wherever it stands, and only the last one is checked: 32 followed
  // by 16 passes, 16 followed by 0 fails. With no String at all the digest is that of the empty
  // text.
  const PageCase cases[] = {
      // several Strings are one digest of their concatenation; the last Integer counts
      {"<? MD5(\"message \", \"digest\", 16)>", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"<? MD5(\"mess\", \"\", \"age digest\") == MD5(\"message digest\")>", "true"},
      {"<? MD5(16, \"a\", \"bc\")>", "900150983cd24fb0d6963f7d28e17f72"},
      {"<? MD5(\"abc\", 32, 16)>", "900150983cd24fb0d6963f7d28e17f72"},
      {"<? MD5(16)>", "d41d8cd98f00b204e9800998ecf8427e"},
      // bytes after a NUL count
      {"<? MD5(\"a\" + chr(0) + \"b\", 16) == MD5(\"a\", 16)>", "false"},
      {"<? MD5(\"abc\", 32)>", "|error: 1/4 MD5 functions supports base 64 and 16 only"},
      {"<? MD5(\"abc\", 16, 0)>", "|error: 1/4 MD5 functions supports base 64 and 16 only"},
      {"<? MD5(\"abc\", 1.5)>", "|error: 1/4 Argument of MD5 must be a string"},
      {"<? MD5(null)>", "|error: 1/4 Argument of MD5 must be a string"},
      {"<? MD5(emptytuple)>", "|error: 1/4 Argument of MD5 must be a string"},
  };
  expectPages(cases);
}

TEST(TicketBuiltins, CryptHashesOneWay) {
  // A finished hash carries its salt, so passing it as the second argument repeats the computation
  // and yields the same hash for the same password. Two calls without a salt differ because each
  // makes its own.
  const PageCase cases[] = {
      // SHA-512 crypt with a given salt (the algorithm's published test vector)
      {"<? crypt(\"Hello world!\", \"$6$saltstring\")>",
       "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"},
      // without a salt a fresh one is made; the hash checks the password it was made from
      {"<let h = crypt(\"correct horse\")><? crypt(\"correct horse\", h) == h>,<? crypt(\"correct hors\", h) == h>",
       "true,false"},
      {"<? crypt(\"same\") == crypt(\"same\")>", "false"},
      // no part of the password is kept in clear
      {"<let h = crypt(\"abcdefghijklmnopqrst\")><? contains(h, \"abcdefghijklmn\")>,<? 20 < len(h)>",
       "false,true"},
      {"<? crypt(\"x\", \"*\")>", "|error: 1/4 Invalid salt for crypt"},
      {"<? crypt(\"x\", \"$6\")>", "|error: 1/4 Invalid salt for crypt"},
      {"<? crypt(1)>", "|error: 1/4 Parameter 1 must be of type String."},
      {"<? crypt(\"x\", null)>", "|error: 1/4 Parameter 2 must be of type String."},
  };
  expectPages(cases);

  // Nine doublings give 2^9 = 512 characters, the shortest length that is refused.
  std::string tooLong = "<let s = \"x\"><let i = 0><while i < 9><let s = s + s><let i = i + 1></while>";
  // Output printed before the error is kept, and column 90 is where crypt begins.
  EXPECT_EQ(runPage(tooLong + "<? len(s)> <? crypt(s)>"), "512 |error: 1/90 Text of crypt is too long");
  // Dropping one character leaves 511, which is accepted. The salt is new on each run, so the test
  // looks only for the $ of a hash, which the error text lacks.
  EXPECT_NE(runPage(tooLong + "<? crypt(substring(s, 1))>").find("$"), std::string::npos);
}

// A forger without the secret: MD5 and SHA-256 of secret + text can be
// continued from their digest alone, past the padding the hash put after
// the text.
std::string hashPadding(std::size_t length, bool bigEndian) {
  std::string pad(1, '\x80');
  while ((length + pad.size()) % 64 != 56) pad += '\0';
  std::uint64_t bits = length * 8;
  for (int i = 0; i < 8; ++i) pad += static_cast<char>(bits >> (8 * (bigEndian ? 7 - i : i)));
  return pad;
}

std::string base64Bytes(const std::string &text) {
  std::string padded = text + std::string((4 - text.size() % 4) % 4, '=');
  std::string bytes(padded.size() / 4 * 3, '\0');
  EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                  reinterpret_cast<const unsigned char *>(padded.data()), static_cast<int>(padded.size()));
  return bytes;
}

std::string base64Text(const unsigned char *bytes, int size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  text.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes, size));
  return text.substr(0, text.find('='));
}

std::uint32_t word(const std::string &bytes, int at, bool bigEndian) {
  std::uint32_t w = 0;
  for (int i = 0; i < 4; ++i)
    w |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << 8 * (bigEndian ? 3 - i : i);
  return w;
}

// The ticket an attacker makes from `ticket`, taking its signature for
// H(secret + stamped text) with the hash its length suggests (22 characters
// MD5, 43 SHA-256) and a secret of `secretLength` bytes: the stamped text,
// the hash's padding, then `extension`.
std::string extendedTicket(const std::string &ticket, std::size_t secretLength, const std::string &extension) {
  std::size_t colon = ticket.find(':');
  std::string stamped = ticket.substr(colon + 1);
  bool md5 = colon == 22;
  std::string pad = hashPadding(secretLength + stamped.size(), !md5);
  std::uint64_t bits = (secretLength + stamped.size() + pad.size()) * 8;
  const auto *more = reinterpret_cast<const unsigned char *>(extension.data());
  std::string forged = ":" + stamped + pad + extension;
  if (md5) {
    std::string state = base64Bytes(ticket.substr(0, 20));
    std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    state += static_cast<char>(alphabet.find(ticket[20]) << 2 | alphabet.find(ticket[21]));
    MD5_CTX c;
    MD5_Init(&c);
    c.A = word(state, 0, false), c.B = word(state, 4, false), c.C = word(state, 8, false), c.D = word(state, 12, false);
    c.Nl = static_cast<MD5_LONG>(bits), c.Nh = static_cast<MD5_LONG>(bits >> 32);
    MD5_Update(&c, more, extension.size());
    Md5Digest digest;
    MD5_Final(digest.data(), &c);
    return digestText(digest) + forged;
  }
  std::string state = base64Bytes(ticket.substr(0, colon));
  SHA256_CTX c;
  SHA256_Init(&c);
  for (int i = 0; i < 8; ++i) c.h[i] = word(state, 4 * i, true);
  c.Nl = static_cast<SHA_LONG>(bits), c.Nh = static_cast<SHA_LONG>(bits >> 32);
  SHA256_Update(&c, more, extension.size());
  unsigned char digest[32];
  SHA256_Final(digest, &c);
  return base64Text(digest, 32) + forged;
}

TEST(TicketForger, ContinuesAHashOfSecretAndText) {
  // The forger works: against H(secret + text) its ticket is H(secret + forged text).
  std::string stamped = "1700000000user=bob";
  std::string md5 = digestText(md5Of({kSecret, stamped})) + ":" + stamped;
  std::string forged = extendedTicket(md5, 6, "&role=admin");
  EXPECT_EQ(forged.substr(0, 22), digestText(md5Of({kSecret, forged.substr(23)})));
  Sha256Digest sha = sha256Of({kSecret, stamped});
  forged = extendedTicket(base64Text(sha.data(), 32) + ":" + stamped, 6, "&role=admin");
  Sha256Digest expected = sha256Of({kSecret, forged.substr(44)});
  EXPECT_EQ(forged.substr(0, 43), base64Text(expected.data(), 32));
}

std::string urlEncoded(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : hex;
  }
  return out;
}

// A ticket a page hands out and another page checks, over HTTP: continuing
// it past its hash's padding ("user=bob" ... "&role=admin") without the
// secret gives no valid ticket.
TEST(IssuedTickets, ALengthExtensionForgeryIsRefused) {
  TestServer server;
  server.writeGlobalIni("secure=off\nsecret=" + std::string(kSecret) + "\n");
  server.writeFile("issue.kvx", "<? _ticket_encode(\"user=bob\")>");
  server.writeFile("check.kvx", "<? _ticket_valid(ff.t)>");
  ASSERT_TRUE(server.start());
  auto page = [&](const std::string &url) {
    std::string first = roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n\r\n");
    if (!first.starts_with("HTTP/1.0 302")) return bodyOf(first);
    return bodyOf(roundTrip(server.port, "GET " + headerOf(first, "Location") + " HTTP/1.0\r\n\r\n"));
  };
  std::string issued = page("/issue.kvx");
  ASSERT_NE(issued.find(':'), std::string::npos) << issued;
  EXPECT_EQ(page("/check.kvx?t=" + urlEncoded(issued)), "true");
  std::string forged = extendedTicket(issued, std::strlen(kSecret), "&role=admin");
  EXPECT_EQ(page("/check.kvx?t=" + urlEncoded(forged)), "false") << "forged from " << issued;
}

} // namespace
