// Failing mails and shells, a thousand of each, leave the process as they
// found it: no descriptors, child processes or temporary files more.
#include <gtest/gtest.h>

#include <filesystem>

#include "mail/mail_pages.h"
#include "mail/smtp_peer.h"

namespace {

TEST(Leaks, FailingMailsAndShellsLeaveNothingBehind) {
  SmtpPeer peer(SmtpPeerOptions{"", "bad@y.test", false});
  ASSERT_TRUE(peer.running()) << "the SMTP peer (python3-aiosmtpd) did not start";
  std::filesystem::path temp = std::filesystem::temp_directory_path() / ("korvex-leaks-" + std::to_string(getpid()));
  std::filesystem::create_directories(temp);
  const std::string nowhere = "127.0.0.1:" + std::to_string(unusedPort());
  const char *mail = "<mail to=\"bad@y.test\" from=\"a@x.test\">x</mail>";
  const char *shells[] = {"<shell>no-such-program-kvx</shell>", "<shell>echo 'open</shell>", "<shell>true</shell>"};
  auto round = [&](int i) {
    runOpenPage(mail, [&](Configuration &c) {
      setOptionFromText(c, Option::Mailservice, i % 2 ? nowhere : peer.service());
    });
    runOpenPage(shells[i % 3], [&](Configuration &c) { setOptionFromText(c, Option::Shelltemp, temp.string()); });
  };
  round(0);
  round(1);
  int descriptors = openDescriptors();
  int children = childProcesses();
  for (int i = 0; i < 1000; ++i) round(i);
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(childProcesses(), children);
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  EXPECT_EQ(peer.session(501).envelope, ""); // the refused mails did reach the server
  std::filesystem::remove_all(temp);
}

} // namespace
