// The status endpoint: GET /status answered by the master with what the
// scoreboard says, also while every worker is busy. It is served from the
// master's poll loop and never waits on a client: each connection collects
// its head across read-ready events and has a deadline, so a client that
// sends nothing or reads nothing holds up neither the master nor the
// other status clients. A URI is shown without its query string (it may
// carry a token), its bytes that are not UTF-8 replaced.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvexd/scoreboard.h"

// Totals the master counts.
struct StatusTotals {
  std::uint64_t restarts = 0, timeouts = 0, slowRequests = 0;
};

class StatusEndpoint {
public:
  // Owns the listening socket, which does not block.
  explicit StatusEndpoint(int listenSocket) : listen_(listenSocket) {}
  ~StatusEndpoint();
  StatusEndpoint(const StatusEndpoint &) = delete;
  StatusEndpoint &operator=(const StatusEndpoint &) = delete;

  // Appends what the endpoint waits for to `watched`.
  void watch(std::vector<pollfd> &watched) const;
  // After the poll: `ready` is the first of the entries watch() appended.
  // Peers not in `allow` (";"-separated addresses) are closed at once.
  void serve(const pollfd *ready, const std::string &allow, const Scoreboard &board, const StatusTotals &totals);
  // Every descriptor it holds, for a worker to close after its fork.
  std::vector<int> descriptors() const;

private:
  struct Client {
    int socket;
    double deadline;  // monotonic seconds: closed then, answered or not
    std::string head; // until its blank line
    std::string out;  // the answer, while the socket cannot take it all
  };
  void accept(const std::string &allow);
  // False when the client is done with.
  bool step(Client &client, short revents, const Scoreboard &board, const StatusTotals &totals);

  int listen_;
  std::vector<Client> clients_;
};
