#include <gtest/gtest.h>

#include "core/tickets.h"

namespace {

TEST(Digest, TextAndHex) {
  // RFC 1321 test suite
  EXPECT_EQ(digestHex(md5Of({""})), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(digestHex(md5Of({"message ", "digest"})), "f96b697d7cb7938d525a2f31aaf161d0");
  // The first 15 bytes as base64 (1B2M2Y8AsgTpgAmY7PhC), then 0x7e as "f" and "C".
  EXPECT_EQ(digestText(md5Of({""})), "1B2M2Y8AsgTpgAmY7PhCfC");
  // FIPS 180-2 test vector
  EXPECT_EQ(hexText(sha256Of({"a", "bc"})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Tickets, SignCheckAndRead) {
  std::string ticket = signTicket("0000000042a:b", "s3cret", TicketUse::Page);
  ASSERT_EQ(ticket.size(), 43u + 1 + 10 + 3);
  EXPECT_EQ(ticket[43], ':');
  EXPECT_EQ(ticketForm(ticket), TicketForm::Hmac);
  EXPECT_TRUE(checkTicket(ticket, "s3cret", TicketUse::Page));
  EXPECT_FALSE(checkTicket(ticket, "other", TicketUse::Page));
  EXPECT_EQ(ticketText(ticket), "a:b");
  EXPECT_EQ(ticketStamp(ticket), 42);

  std::string tampered = ticket;
  tampered.back() = 'c';
  EXPECT_FALSE(checkTicket(tampered, "s3cret", TicketUse::Page));

  EXPECT_EQ(signTicket("0000000000", "k", TicketUse::Page).size(), 54u); // the empty text
  for (std::string_view bad : {"", "short", "1234567890123456789012x0000000000"}) {
    EXPECT_FALSE(checkTicket(bad, "k", TicketUse::Page)) << bad;
    EXPECT_FALSE(checkMd5Ticket(bad, "k")) << bad;
    EXPECT_EQ(ticketText(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ticketText(std::string(43, 'A') + ":12"), ""); // shorter than its time stamp
  EXPECT_EQ(ticketStamp(std::string(43, 'A') + ":12"), std::nullopt);
  EXPECT_EQ(ticketStamp(std::string(43, 'A') + ":12345678x0"), std::nullopt);
}

// A page ticket is never a debug cookie, nor the other way round.
TEST(Tickets, EachUseHasItsOwnKey) {
  std::string page = signTicket("0000000042debug=me", "s3cret", TicketUse::Page);
  std::string cookie = signTicket("0000000042debug=me", "s3cret", TicketUse::DebugCookie);
  EXPECT_NE(page, cookie);
  EXPECT_TRUE(checkTicket(cookie, "s3cret", TicketUse::DebugCookie));
  EXPECT_FALSE(checkTicket(page, "s3cret", TicketUse::DebugCookie));
  EXPECT_FALSE(checkTicket(cookie, "s3cret", TicketUse::Page));
}

// The form issued before: MD5 over the secret and the stamped text. It reads
// as before, and checks only as what it is.
TEST(Tickets, TheMd5FormIsToldApart) {
  std::string old = digestText(md5Of({"s3cret", "0000000042a:b"})) + ":0000000042a:b";
  EXPECT_EQ(ticketForm(old), TicketForm::Md5);
  EXPECT_EQ(ticketText(old), "a:b");
  EXPECT_EQ(ticketStamp(old), 42);
  EXPECT_TRUE(checkMd5Ticket(old, "s3cret"));
  EXPECT_FALSE(checkMd5Ticket(old, "other"));
  EXPECT_FALSE(checkTicket(old, "s3cret", TicketUse::Page));
  EXPECT_FALSE(checkMd5Ticket(signTicket("0000000042a:b", "s3cret", TicketUse::Page), "s3cret"));
}

} // namespace
