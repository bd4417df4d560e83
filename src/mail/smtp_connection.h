// The client side of an SMTP dialogue over a small buffered socket
// connection: every wait on the socket is bounded, every failure leaves a
// text for the page's error message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What the connection operations give back besides 0.
constexpr int kSendFailed = 4002;
constexpr int kNoConnection = 4010;
constexpr int kCloseFailed = 4012;
constexpr int kNothingToRead = 4013;
constexpr int kPeerClosed = 4016;
constexpr int kOtherFailure = -1; // errorText says what

constexpr std::size_t kSmtpBufferSize = 512;
constexpr int kSmtpTimeoutSeconds = 30;
constexpr unsigned short kSmtpPort = 25;

struct SmtpConnection {
  int socket = -1;
  char input[kSmtpBufferSize];
  std::size_t readPosition = 0;
  std::size_t inputLength = 0;
  char output[kSmtpBufferSize];
  std::size_t outputLength = 0;
  std::string errorText;
  int timeoutSeconds = kSmtpTimeoutSeconds;

  SmtpConnection() = default;
  SmtpConnection(const SmtpConnection &) = delete;
  SmtpConnection &operator=(const SmtpConnection &) = delete;
  ~SmtpConnection();
};

// Connects to `service`, "host" or "host:port" (port 25 when none is given).
// False with errorText set on failure.
bool smtpConnect(SmtpConnection &c, std::string_view service);
// Reads one reply, continuation lines included: its code, 0 when none could
// be read.
int smtpReadReply(SmtpConnection &c);
// Sends a command text as it is; 0 or an error code.
int smtpSend(SmtpConnection &c, std::string_view text);
// Connects and runs the dialogue up to the accepted DATA command. False with
// errorText set on failure.
bool smtpBegin(SmtpConnection &c, std::string_view heloName, std::string_view service, std::string_view sender,
               const std::vector<std::string> &recipients);
// Sends the message text and its terminator; false with errorText set when
// the server does not accept it.
bool smtpSendMessage(SmtpConnection &c, std::string_view text);
// Sends QUIT without waiting for the answer.
void smtpQuit(SmtpConnection &c);
// 0, or kCloseFailed.
int smtpClose(SmtpConnection &c);
