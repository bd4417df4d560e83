// A real SMTP server (aiosmtpd, smtp_peer.py) in a child process, and what
// it received on each connection.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

struct SmtpPeerOptions {
  std::string refuseSender;
  std::string refuseRecipient;
  bool multilineHelo = false;
};

// One closed connection: every byte the client sent, and the envelopes of
// the messages the server accepted ("from A\nto B\n...").
struct SmtpSession {
  std::string wire;
  std::string envelope;
};

class SmtpPeer {
public:
  explicit SmtpPeer(const SmtpPeerOptions &options = {});
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer &) = delete;
  SmtpPeer &operator=(const SmtpPeer &) = delete;

  bool running() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  // "127.0.0.1:port", the value of `mailservice`.
  std::string service() const;
  // Connection `n` (from 1) once it is closed; waits up to ten seconds,
  // then gives an empty session.
  SmtpSession session(int n) const;
  // The number of connections closed so far.
  int sessionCount() const;

private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::filesystem::path directory_;
};

// A port on 127.0.0.1 where nothing listens.
unsigned short unusedPort();
