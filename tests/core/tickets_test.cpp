#include <gtest/gtest.h>

#include "core/tickets.h"

namespace {

TEST(Digest, TextAndHex) {
  // RFC 1321 test suite
  EXPECT_EQ(digestHex(md5Of({""})), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(digestHex(md5Of({"message ", "digest"})), "f96b697d7cb7938d525a2f31aaf161d0");
  // The first 15 bytes as base64 (1B2M2Y8AsgTpgAmY7PhC), then 0x7e as "f" and "C".
  EXPECT_EQ(digestText(md5Of({""})), "1B2M2Y8AsgTpgAmY7PhCfC");
}

TEST(Tickets, SignCheckAndRead) {
  std::string ticket = signTicket("0000000042a:b", "s3cret");
  ASSERT_EQ(ticket.size(), 22u + 1 + 10 + 3);
  EXPECT_EQ(ticket[22], ':');
  EXPECT_TRUE(checkTicket(ticket, "s3cret"));
  EXPECT_FALSE(checkTicket(ticket, "other"));
  EXPECT_EQ(ticketText(ticket), "a:b");

  std::string tampered = ticket;
  tampered.back() = 'c';
  EXPECT_FALSE(checkTicket(tampered, "s3cret"));

  EXPECT_EQ(signTicket("0000000000", "k").size(), 33u); // the empty text
  for (std::string_view bad : {"", "short", "1234567890123456789012x0000000000"}) {
    EXPECT_FALSE(checkTicket(bad, "k")) << bad;
    EXPECT_EQ(ticketText(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ticketText(std::string(22, 'A') + ":12"), ""); // shorter than its time stamp
}

} // namespace
