// The SMTP form of a mail: address lists cleaned for the envelope, and the
// local time with its zone offset in the Date line.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mail/mail_message.h"

namespace {

MailParameters addresses(const char *to, const char *cc = nullptr, const char *bcc = nullptr) {
  MailParameters p;
  p.to = to;
  if (cc) p.cc = cc;
  if (bcc) p.bcc = bcc;
  return p;
}

TEST(MailMessage, EnvelopeRecipients) {
  using List = std::vector<std::string>;
  const std::pair<MailParameters, List> cases[] = {
      {addresses("a@x (Ann), 'Bob B' b@y"), List{"a@x", "b@y"}},
      {addresses("a@x\tb@y\r\n,,c@z", "", "d@w"), List{"a@x", "b@y", "c@z", "d@w"}},
      {addresses("a@x", "(copy) c@z"), List{"a@x", "c@z"}},
      // Unbalanced comments and quotes swallow the rest, and no more.
      {addresses("a@x (never closed b@y"), List{"a@x"}},
      {addresses("a@x 'never closed b@y", "c@z"), List{"a@x", "c@z"}},
      {addresses("  "), List{}},
  };
  for (const auto &[p, expected] : cases) EXPECT_EQ(envelopeRecipients(p), expected) << *p.to;
}

TEST(MailMessage, DateInTheLocalZone) {
  const char *saved = std::getenv("TZ");
  std::string old = saved ? saved : "";
  constexpr std::time_t kSummer = 1783000000; // 2026-07-02 13:46:40 UTC
  constexpr std::time_t kWinter = 1767225600; // 2026-01-01 00:00:00 UTC
  const std::tuple<const char *, std::time_t, const char *> cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, "Thu, 02 Jul 2026 15:46:40 +0200"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, "Thu, 01 Jan 2026 01:00:00 +0100"},
      {"<+0545>-5:45", kWinter, "Thu, 01 Jan 2026 05:45:00 +0545"},
      {"<-0330>3:30", kWinter, "Wed, 31 Dec 2025 20:30:00 -0330"},
      {"UTC0", kSummer, "Thu, 02 Jul 2026 13:46:40 +0000"},
  };
  for (const auto &[tz, when, expected] : cases) {
    setenv("TZ", tz, 1);
    EXPECT_EQ(mailDate(when), expected) << tz;
  }
  if (saved) setenv("TZ", old.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

} // namespace
