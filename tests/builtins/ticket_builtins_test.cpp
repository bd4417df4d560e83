// _ticket_encode, _ticket_decode, _ticket_valid, _ticket_close, MD5 and
// crypt through compiled pages, with the options secret and secure set as a
// korvex.ini would set them.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "builtin_pages.h"
#include "core/tickets.h"

namespace {

constexpr char kSecret[] = "s3cret";

// A page run with `secret` (none when null) and `secure` (unset when null).
std::string runWith(const char *secret, const char *secure, const std::string &page) {
  ParseFixture fixture;
  if (secret) setOptionFromText(fixture.config, Option::Secret, secret);
  if (secure) setOptionFromText(fixture.config, Option::Secure, secure);
  return runPageIn(fixture, page);
}

// A ticket made by a page of a server with that secret.
std::string ticketFor(const char *secret, const std::string &text) {
  return runWith(secret, "off", "<? _ticket_encode(\"" + text + "\")>");
}

std::string literal(const std::string &ticket) { return "\"" + ticket + "\""; }

TEST(TicketBuiltins, EncodeSignsAStampedText) {
  long before = static_cast<long>(std::time(nullptr));
  std::string ticket = ticketFor(kSecret, "");
  long after = static_cast<long>(std::time(nullptr));
  ASSERT_EQ(ticket.size(), 33u) << ticket;
  EXPECT_EQ(ticket[22], ':');
  long stamp = std::stol(ticket.substr(23));
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(checkTicket(ticket, kSecret)) << "signed with MD5 over the secret and the stamped text";
  EXPECT_FALSE(checkTicket(ticket, "other"));

  std::string withColons = ticketFor(kSecret, "user=a:b:c");
  EXPECT_EQ(withColons.substr(33), "user=a:b:c");
  EXPECT_EQ(runWith(kSecret, "off", "<? _ticket_decode(" + literal(withColons) + ")>"), "user=a:b:c");
  // decoding needs no secret and does not check the signature
  EXPECT_EQ(runWith(nullptr, nullptr, "<? _ticket_decode(" + literal(withColons) + ")>"), "user=a:b:c");
  EXPECT_EQ(runWith(nullptr, nullptr, "<? _ticket_decode(\"" + std::string(22, 'A') + ":0000000000x\")>"), "x");
}

TEST(TicketBuiltins, ValidOnlyWithTheSameSecretAndText) {
  std::string ticket = ticketFor(kSecret, "id=42");
  std::string tamperedText = ticket.substr(0, ticket.size() - 1) + "3";
  std::string tamperedStamp = ticket;
  tamperedStamp[30] = tamperedStamp[30] == '9' ? '8' : '9';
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
      {kSecret, literal(ticket.substr(0, 22)), "false"},
      {kSecret, "\"\"", "false"},
      {kSecret, "5", "false"},
      {kSecret, "null", "false"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(runWith(c.secret, nullptr, "<? _ticket_valid(" + c.argument + ")>"), c.expected) << c.argument;
}

TEST(TicketBuiltins, Refusals) {
  std::string ticket = ticketFor(kSecret, "x");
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
    EXPECT_EQ(runPage("<? MD5(" + input + ", 64)>"), v.text) << v.input;
  }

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

  std::string tooLong = "<let s = \"x\"><let i = 0><while i < 9><let s = s + s><let i = i + 1></while>";
  EXPECT_EQ(runPage(tooLong + "<? len(s)> <? crypt(s)>"), "512 |error: 1/90 Text of crypt is too long");
  EXPECT_NE(runPage(tooLong + "<? crypt(substring(s, 1))>").find("$"), std::string::npos);
}

} // namespace
