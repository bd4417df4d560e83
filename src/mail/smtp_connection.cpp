/*
 * Runs the client side of a mail delivery over a non-blocking IPv4 socket. smtpBegin connects and
 * goes through the commands up to DATA, smtpSendMessage sends the text, then smtpQuit and
 * smtpClose end the session. Commands go straight to the socket through sendRaw, while message
 * bytes gather in the output buffer first; replies are read one character at a time from the input
 * buffer. The SmtpConnection carries the socket, both buffers and the error text through these
 * calls.
 */
#include "mail/smtp_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr char kCannotResolve[] = "Can't resolve hostname of mail server";
constexpr char kCannotCreateSocket[] = "Can't create socket";
constexpr char kConnectionRefused[] = "Connection to mail server refused";
constexpr char kServerError[] = "SMTP server error";
constexpr char kSenderRefused[] =
    "The mail server doesn't like the sender name,\nhave you set your mail address correctly?";
constexpr char kDataRefused[] = "Mail server error accepting message data";
constexpr char kMessageRefused[] = "Message not accepted by server";

constexpr std::size_t kSendPiece = 1024;
// A reply longer than this is not a reply: the read fails.
constexpr std::size_t kMostReplyBytes = 65536;

std::string formatted(const char *format, int number) {
  char text[160];
  std::snprintf(text, sizeof text, format, number);
  return text;
}

// Returns false so that a caller can store the text and leave in one statement.
bool fail(SmtpConnection &c, std::string text) {
  c.errorText = std::move(text);
  return false;
}

// Waits up to the connection's timeout for `events`: 1 ready, 0 timed out,
// -1 failed (errno set).
int waitFor(const SmtpConnection &c, short events) {
  pollfd p{c.socket, events, 0};
  int ready;
  do ready = ::poll(&p, 1, c.timeoutSeconds * 1000);
  while (ready < 0 && errno == EINTR);
  return ready;
}

// Reads what has arrived into the input buffer, waiting for it first.
int fillInput(SmtpConnection &c) {
  if (c.socket < 0) return kNoConnection;
  // A timeout is not handled here: recv then finds nothing on the non-blocking socket, and EAGAIN
  // becomes kNothingToRead.
  if (waitFor(c, POLLIN) < 0) {
    c.errorText = formatted("connection::get_buffer() unexpected error from select: %d", errno);
    return kOtherFailure;
  }
  ssize_t n = recv(c.socket, c.input, sizeof c.input, 0);
  // Zero bytes from recv mean the peer has shut down its sending side.
  if (n == 0) return kPeerClosed;
  if (n < 0) {
    switch (errno) {
    case EAGAIN: return kNothingToRead;
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN: return kPeerClosed;
    default: c.errorText = formatted("connection::get_buffer() unexpected error: %d", errno); return kOtherFailure;
    }
  }
  // Set only after a successful read. After a failure both positions are still equal, so the next
  // getChar tries the socket again.
  c.readPosition = 0;
  c.inputLength = static_cast<std::size_t>(n);
  return 0;
}

int getChar(SmtpConnection &c, char &out) {
  if (c.readPosition == c.inputLength) {
    if (int r = fillInput(c)) return r;
  }
  out = c.input[c.readPosition++];
  return 0;
}

int sendRaw(SmtpConnection &c, const char *bytes, std::size_t length) {
  if (c.socket < 0) return kNoConnection;
  while (length > 0) {
    int ready = waitFor(c, POLLOUT);
    if (ready < 0) {
      c.errorText = formatted("connection_put_data() unexpected error from select: %d", errno);
      return kOtherFailure;
    }
    if (ready == 0) return kSendFailed;
    // send may take fewer bytes than offered, so the loop advances by what it took. MSG_NOSIGNAL
    // turns a broken connection into an error instead of a SIGPIPE, which by default would end the
    // process.
    ssize_t sent = send(c.socket, bytes, std::min(length, kSendPiece), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR) continue;
      if (errno == ENOTCONN) return kPeerClosed;
      c.errorText = formatted("connection::put_data() unexpected error from send(): %d", errno);
      return kSendFailed;
    }
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return 0;
}

int flushOutput(SmtpConnection &c) {
  int r = sendRaw(c, c.output, c.outputLength);
  // Reset whatever sendRaw returned, so sendBuffered has room for its next byte.
  c.outputLength = 0;
  return r;
}

// Flushing as soon as the buffer is full keeps outputLength below the buffer size on entry, so the
// store needs no check.
int sendBuffered(SmtpConnection &c, char byte) {
  c.output[c.outputLength++] = byte;
  return c.outputLength == sizeof c.output ? flushOutput(c) : 0;
}

// "host" or "host:port".
bool splitService(std::string_view service, std::string &host, unsigned short &port) {
  // "mail:2525" gives host "mail" and port 2525. Without a colon, substr(0, npos) takes the whole
  // text as the host.
  std::size_t colon = service.rfind(':');
  host = service.substr(0, colon);
  port = kSmtpPort;
  if (colon == std::string_view::npos) return true;
  std::string_view digits = service.substr(colon + 1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The digits must fill the whole rest: "25x", an empty port, 0 and 70000 (too large for the
  // type) are refused.
  return error == std::errc() && end == digits.data() + digits.size() && port != 0;
}

// A dotted IPv4 address is taken directly; other names go through getaddrinfo, whose first result
// is used.
bool resolve(const std::string &host, in_addr &address) {
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// Connects the non-blocking socket within the timeout: 0 or the errno value.
int connectWithin(SmtpConnection &c, const sockaddr_in &to) {
  if (connect(c.socket, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  // A pending connect makes the socket writable when it finishes, well or badly; SO_ERROR then
  // tells which.
  int ready = waitFor(c, POLLOUT);
  if (ready <= 0) return ready == 0 ? ETIMEDOUT : errno;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(c.socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

std::string command(std::string_view verb, std::string_view argument, std::string_view close) {
  std::string text(verb);
  text.append(argument).append(close).append("\r\n");
  return text;
}

// Sends a command and tells whether the reply has the expected code; a
// command that cannot be sent shows as a missing reply.
bool exchange(SmtpConnection &c, const std::string &text, int expected) {
  smtpSend(c, text);
  return smtpReadReply(c) == expected;
}

} // namespace

SmtpConnection::~SmtpConnection() { smtpClose(*this); }

// Expects a connection that is not open, since c.socket is overwritten. A malformed port is
// reported with the same text as an unknown host.
bool smtpConnect(SmtpConnection &c, std::string_view service) {
  std::string host;
  unsigned short port;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (!splitService(service, host, port) || !resolve(host, to.sin_addr)) return fail(c, kCannotResolve);
  to.sin_port = htons(port);
  c.socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.socket < 0) return fail(c, kCannotCreateSocket);
  // Lingering lets the QUIT that nobody waits for reach the server.
  linger lingering{1, c.timeoutSeconds};
  setsockopt(c.socket, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
  int error = connectWithin(c, to);
  if (error == 0) return true;
  // The cause is already held in `error`, so closing cannot disturb it; smtpClose leaves errorText
  // alone.
  smtpClose(c);
  if (error == ECONNREFUSED) return fail(c, kConnectionRefused);
  return fail(c, formatted("unexpected error %d from winsock\n", error));
}

// reply -> line* last-line; a line whose fourth character is "-" goes on.
int smtpReadReply(SmtpConnection &c) {
  // Counts across all lines of the reply, so endless continuation lines also reach the limit.
  std::size_t total = 0;
  for (;;) {
    char head[5] = {};
    std::size_t kept = 0;
    char ch;
    do {
      if (getChar(c, ch) != 0 || ++total > kMostReplyBytes) return 0;
      // Only the first four characters are kept; the fifth stays 0 and ends the text for atoi.
      // With "250-a" and then "250 b", the first line goes on and the second gives 250.
      if (kept < 4) head[kept++] = ch;
    } while (ch != '\n');
    if (head[3] != '-') return std::atoi(head);
  }
}

int smtpSend(SmtpConnection &c, std::string_view text) { return sendRaw(c, text.data(), text.size()); }

bool smtpBegin(SmtpConnection &c, std::string_view heloName, std::string_view service, std::string_view sender,
               const std::vector<std::string> &recipients) {
  if (!smtpConnect(c, service)) return false;
  // The server speaks first: its greeting must be read before HELO, or each later reply would be
  // matched to the wrong command.
  if (smtpReadReply(c) != 220) return fail(c, kServerError);
  if (!exchange(c, command("HELO ", heloName, ""), 250)) return fail(c, kServerError);
  if (!exchange(c, command("MAIL From:<", sender, ">"), 250)) return fail(c, kSenderRefused);
  // The first refused recipient ends the dialogue before DATA, so no message text goes out. The
  // socket stays open until smtpClose or the destructor.
  for (const std::string &recipient : recipients) {
    if (!exchange(c, command("RCPT To: <", recipient, ">"), 250))
      return fail(c, "The mail server doesn't like the name " + recipient +
                         ".\nHave you set the 'To: ' field correctly?");
  }
  if (!exchange(c, "DATA\r\n", 354)) return fail(c, kDataRefused);
  return true;
}

// Lines go out with CR LF ends (a bare line feed gets its carriage return,
// the second of two carriage returns is dropped) and a leading "." doubled,
// so the text cannot end the data early.
bool smtpSendMessage(SmtpConnection &c, std::string_view text) {
  char previous = 0;
  for (char byte : text) {
    // `previous` remains a carriage return here, so CR CR LF goes out as CR LF. The text "a", LF,
    // ".b" goes out as "a", CR LF, "..b", followed by the terminator.
    if (byte == '\r' && previous == '\r') continue;
    if (byte == '\n' && previous != '\r') sendBuffered(c, '\r');
    if (byte == '.' && previous == '\n') sendBuffered(c, '.');
    sendBuffered(c, byte);
    previous = byte;
  }
  // The final dot needs a line of its own; a text that already ends in a line feed gets no extra
  // line end.
  for (char byte : std::string_view(previous == '\n' ? ".\r\n" : "\r\n.\r\n")) sendBuffered(c, byte);
  // The last bytes must leave the buffer before the wait, or the server would not see the end of
  // the data and would not answer.
  flushOutput(c);
  if (smtpReadReply(c) != 250) return fail(c, kMessageRefused);
  return true;
}

void smtpQuit(SmtpConnection &c) { smtpSend(c, "QUIT\r\n"); }

int smtpClose(SmtpConnection &c) {
  if (c.socket < 0) return 0;
  int r = close(c.socket);
  c.socket = -1;
  // Drops buffered bytes so that a later smtpConnect on this object starts clean. A second close
  // returns 0 at the socket check.
  c.readPosition = c.inputLength = c.outputLength = 0;
  return r == 0 ? 0 : kCloseFailed;
}
