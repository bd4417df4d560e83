// A contact form through the real server and a real HTTP client: the form
// fields go out as mail, a command's output comes back in the page, and a
// field that tries to add a header line gets an error and no mail.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "mail/smtp_peer.h"
#include "server/test_server.h"

namespace {

// What curl receives for the URL, redirects followed.
std::string curl(unsigned short port, const std::string &path) {
  std::string command = "curl -sS -L --max-redirs 3 'http://127.0.0.1:" + std::to_string(port) + path + "'";
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

std::string fileText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ContactForm, MailsTheFormAndShowsTheCommandOutput) {
  SmtpPeer peer;
  ASSERT_TRUE(peer.running()) << "the SMTP peer (python3-aiosmtpd) did not start";
  TestServer server;
  std::filesystem::create_directories(server.root / "shelltemp");
  server.writeGlobalIni("secure=off\nmailusemapi=off\nmailservice=" + peer.service() +
                        "\nshelltemp=" + (server.root / "shelltemp").string() +
                        "\nerrorlog=" + (server.root / "error.log").string() + "\n");
  server.writeFile("contact.kvx", "<mail to=\"owner@y.test\" from=\"form@x.test\" subject=(ff.name)>"
                                  "From <? ff.name>: <? ff.msg></mail>Thank you. <shell>echo shell ran</shell>");
  ASSERT_TRUE(server.start());

  EXPECT_EQ(curl(server.port, "/contact.kvx?name=Ann&msg=Hello%20%3Cthere%3E"), "Thank you. shell ran\n");
  std::string wire = peer.session(1).wire;
  EXPECT_NE(wire.find("\r\nSubject: Ann\r\nTo: owner@y.test\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\n\r\nFrom Ann: Hello <there>\r\n.\r\nQUIT\r\n"), std::string::npos) << wire;

  std::string refused = curl(server.port, "/contact.kvx?name=Ann%0D%0ABcc:%20victim@z.test&msg=x");
  EXPECT_EQ(refused.find("Thank you"), std::string::npos) << refused;
  EXPECT_NE(fileText(server.root / "error.log").find("Line break in parameter of mail tag"), std::string::npos);
  EXPECT_EQ(peer.sessionCount(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(server.root / "shelltemp"));
}

} // namespace
