// <mail> against a real SMTP server: the dialogue and the message text byte
// for byte, the envelope, the parameters, and every refusal with its text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>

#include "mail/mail_pages.h"
#include "mail/smtp_peer.h"

namespace {

std::string hostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// Sets TZ for the life of the object.
class FixedZone {
public:
  explicit FixedZone(const char *tz) {
    if (const char *old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~FixedZone() {
    if (saved_.empty()) unsetenv("TZ");
    else setenv("TZ", saved_.c_str(), 1);
    tzset();
  }

private:
  std::string saved_;
};

const std::regex kDateLine("Date: [^\r\n]*\r\n");

// The wire with the value of its Date line replaced by "*".
std::string withoutDate(const std::string &wire) { return std::regex_replace(wire, kDateLine, "Date: *\r\n"); }

std::string dateOf(const std::string &wire) {
  std::smatch m;
  return std::regex_search(wire, m, kDateLine) ? m.str().substr(6, m.length() - 8) : "";
}

class MailTag : public testing::Test {
protected:
  virtual SmtpPeerOptions peerOptions() const { return {"", "", true}; }
  void SetUp() override {
    peer = std::make_unique<SmtpPeer>(peerOptions());
    ASSERT_TRUE(peer->running()) << "the SMTP peer (python3-aiosmtpd) did not start";
  }
  std::string page(std::string_view text, const std::function<void(Configuration &)> &more = {}) {
    return runOpenPage(text, [&](Configuration &c) {
      setOptionFromText(c, Option::Mailservice, peer->service());
      if (more) more(c);
    });
  }
  std::string dialogue(const std::string &from, std::initializer_list<std::string> to) {
    std::string text = "HELO " + hostName() + "\r\nMAIL From:<" + from + ">\r\n";
    for (const std::string &r : to) text += "RCPT To: <" + r + ">\r\n";
    return text + "DATA\r\n";
  }
  std::unique_ptr<SmtpPeer> peer;
};

struct DeliveryCase {
  const char *page;
  std::string dialogue;  // up to DATA
  std::string message;   // the data as sent, terminator included, Date line as "Date: *"
  std::string envelope;
};

TEST_F(MailTag, DeliversTheMessageByteForByte) {
  const std::string mailer = "X-Mailer: <korvex 2.0>\r\n\r\n";
  const DeliveryCase cases[] = {
      // Positional: subject, sender, recipient. A body line starting with "."
      // is doubled; a body without a final line feed gets CR LF . CR LF.
      {"<mail \"Greetings\" \"a@x.test\" \"b@y.test\">Hello\n.dot\nend</mail>", dialogue("a@x.test", {"b@y.test"}),
       "Date: *\r\nFrom: a@x.test\r\nSubject: Greetings\r\nTo: b@y.test\r\n" + mailer +
           "Hello\r\n..dot\r\nend\r\n.\r\n",
       "from a@x.test\nto b@y.test\n"},
      // Comments and quoted names are not recipients; cc and bcc are, bcc
      // stays out of the text; a body ending in a line feed gets . CR LF.
      {"<mail to=\"A@x.test (Ann), 'Bob B' b@y.test\" cc=\"c@z.test\" bcc=\"d@w.test\" from=\"s@x.test\">"
       "Line\n</mail>",
       dialogue("s@x.test", {"A@x.test", "b@y.test", "c@z.test", "d@w.test"}),
       "Date: *\r\nFrom: s@x.test\r\nSubject: Contents of mail tag\r\nTo: A@x.test (Ann), 'Bob B' b@y.test\r\n"
       "Cc: c@z.test\r\n" +
           mailer + "Line\r\n.\r\n",
       "from s@x.test\nto A@x.test\nto b@y.test\nto c@z.test\nto d@w.test\n"},
      // An empty subject is the default one, a number is its text; CR LF
      // lines stay, a doubled CR goes, a leading "." of the body is doubled.
      {"<mail subject=\"\" to=\"b@y.test\" from=(\"s@x.test\")>.a\r\nb\r\r\n</mail>"
       "<mail subject=(40 + 2) to=\"b@y.test\" from=\"s@x.test\" cc=\"\"></mail>",
       dialogue("s@x.test", {"b@y.test"}),
       "Date: *\r\nFrom: s@x.test\r\nSubject: Contents of mail tag\r\nTo: b@y.test\r\n" + mailer +
           "..a\r\nb\r\n.\r\n",
       "from s@x.test\nto b@y.test\n"},
  };
  int connection = 0;
  for (const DeliveryCase &c : cases) {
    EXPECT_EQ(page(c.page), "") << c.page;
    SmtpSession s = peer->session(++connection);
    EXPECT_EQ(withoutDate(s.wire), c.dialogue + c.message + "QUIT\r\n") << c.page;
    EXPECT_EQ(s.envelope, c.envelope) << c.page;
  }
  // The second mail of the third page: the subject 42 and no Cc line.
  SmtpSession s = peer->session(++connection);
  EXPECT_NE(s.wire.find("\r\nSubject: 42\r\nTo: b@y.test\r\nX-Mailer"), std::string::npos) << s.wire;
  EXPECT_NE(s.wire.find(mailer + ".\r\nQUIT\r\n"), std::string::npos) << s.wire;
}

TEST_F(MailTag, TheSenderIsMailprofileWhenFromIsMissing) {
  EXPECT_EQ(page("<mail to=\"b@y.test\">x</mail>after",
                 [](Configuration &c) { setOptionFromText(c, Option::Mailprofile, "p@x.test"); }),
            "after");
  EXPECT_EQ(peer->session(1).envelope, "from p@x.test\nto b@y.test\n");
}

// The Date line is the local time with the zone's offset.
TEST_F(MailTag, TheDateCarriesTheLocalZoneOffset) {
  struct Zone {
    const char *tz;
    int offsetSeconds;
    const char *shown;
  };
  const Zone zones[] = {{"<+0545>-5:45", 5 * 3600 + 45 * 60, "+0545"}, {"<-0330>3:30", -(3 * 3600 + 30 * 60), "-0330"}};
  int connection = 0;
  for (const Zone &z : zones) {
    FixedZone zone(z.tz);
    std::time_t before = std::time(nullptr);
    EXPECT_EQ(page("<mail to=\"b@y.test\" from=\"a@x.test\">x</mail>"), "");
    std::time_t after = std::time(nullptr);
    std::string date = dateOf(peer->session(++connection).wire);
    // Any second the page ran in.
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
      std::time_t local = t + z.offsetSeconds;
      struct tm fields;
      gmtime_r(&local, &fields);
      char expected[64];
      std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S ", &fields);
      matched = matched || date == expected + std::string(z.shown);
    }
    EXPECT_TRUE(matched) << z.tz << ": " << date;
  }
}

// The error a page ended with, without its position.
std::string errorOf(const std::string &output) {
  std::smatch m;
  static const std::regex error("\\|error: [0-9]+/[0-9]+ ");
  return std::regex_search(output, m, error) ? output.substr(m.position() + m.length()) : "(no error) " + output;
}

TEST_F(MailTag, BadParametersEndThePageBeforeAnythingIsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"<mail cc=\"c@z.test\">x</mail>", "Missing address of recipient"},
      {"<mail to=(nobody)>x</mail>", "Undefined variable or tuple field passed as parameter of mail tag : to"},
      {"<mail \"s\" \"a@x.test\" nothing>x</mail>",
       "Undefined variable or tuple field passed as parameter of mail tag : to"},
      {"<mail \"1\" \"2\" \"3\" \"4\" \"5\" \"6\" \"7\" \"8\" \"9\">x</mail>", "Too many positional parameters"},
      {"<mail to=\"b@y.test\" subject=(true)>x</mail>", "Type error in expression, can't coerce Boolean value to string"},
      {"<mail to=\"b@y.test\">x</mail>",
       "no sender for SMTP mail specified. Either specify a sender in the from parameter of the mail tag or in the "
       "mailprofile configuration parameter"},
      // A line break in any parameter would add header lines or commands.
      {"<assign v>b@y.test\nBcc: victim@z.test</assign><mail to=(v) from=\"a@x.test\">x</mail>",
       "Line break in parameter of mail tag : to"},
      {"<assign v>a@x.test>\r\nRCPT To: <victim@z.test</assign><mail to=\"b@y.test\" from=(v)>x</mail>",
       "Line break in parameter of mail tag : from"},
      {"<assign v>Hi\r</assign><mail to=\"b@y.test\" from=\"a@x.test\" subject=(v)>x</mail>",
       "Line break in parameter of mail tag : subject"},
  };
  for (const auto &[text, message] : cases) EXPECT_EQ(errorOf(page(text)), message) << text;
  EXPECT_EQ(peer->sessionCount(), 0);
}

TEST_F(MailTag, ConfigurationRefusals) {
  const std::pair<std::function<void(Configuration &)>, std::string> cases[] = {
      {[](Configuration &c) { setOptionFromText(c, Option::Mailusemapi, "on"); },
       "CMC is not supported! Cannot send mail!"},
      {[](Configuration &c) { setOptionFromText(c, Option::Mailservice, ""); },
       "no SMTP server specified in the mailservice configuration parameter"},
      {[](Configuration &c) { setOptionFromText(c, Option::Mailservice, "127.0.0.1:" + std::to_string(unusedPort())); },
       "Connection to mail server refused"},
      {[](Configuration &c) { setOptionFromText(c, Option::Mailservice, "nosuchhost.invalid"); },
       "Can't resolve hostname of mail server"},
      {[](Configuration &c) { setOptionFromText(c, Option::Mailservice, "127.0.0.1:port"); },
       "Can't resolve hostname of mail server"},
  };
  for (const auto &[configure, message] : cases)
    EXPECT_EQ(errorOf(page("<mail to=\"b@y.test\" from=\"a@x.test\">x</mail>", configure)), message) << message;
  EXPECT_EQ(peer->sessionCount(), 0);
}

class RefusingServer : public MailTag {
protected:
  SmtpPeerOptions peerOptions() const override { return {"bad@x.test", "bad@y.test", false}; }
};

// The server's refusals end the page with the step's text; the client
// still says QUIT.
TEST_F(RefusingServer, RefusedSenderOrRecipient) {
  EXPECT_EQ(errorOf(page("<mail to=\"b@y.test\" from=\"bad@x.test\">x</mail>")),
            "The mail server doesn't like the sender name,\nhave you set your mail address correctly?");
  EXPECT_EQ(peer->session(1).wire, "HELO " + hostName() + "\r\nMAIL From:<bad@x.test>\r\nQUIT\r\n");
  EXPECT_EQ(errorOf(page("<mail to=\"b@y.test, bad@y.test\" from=\"a@x.test\">x</mail>")),
            "The mail server doesn't like the name bad@y.test.\nHave you set the 'To: ' field correctly?");
  SmtpSession s = peer->session(2);
  EXPECT_EQ(s.wire, "HELO " + hostName() + "\r\nMAIL From:<a@x.test>\r\nRCPT To: <b@y.test>\r\nRCPT To: <bad@y.test>\r\nQUIT\r\n");
  EXPECT_EQ(s.envelope, "");
  // The address is text in the message, which is HTML.
  EXPECT_EQ(errorOf(page("<mail to=\"<b>x@y.test\" from=\"a@x.test\">x</mail>")),
            "The mail server doesn't like the name &lt;b&gt;x@y.test.\nHave you set the 'To: ' field correctly?");
}

} // namespace
