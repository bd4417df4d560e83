// A worker of korvexd: takes connections from the shared listening socket
// one at a time and answers their FastCGI requests one at a time, telling
// the master in its scoreboard slot what it is doing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "korvexd/scoreboard.h"
#include "server/fastcgi_records.h"
#include "server/fastcgi_request.h"

struct WorkerSettings {
  FastCgiSite site;
  int readTimeoutSeconds = 30;  // a web server silent this long inside a request loses its connection
  int writeTimeoutSeconds = 60; // a web server that takes none of an answer this long ends its request
  std::uint64_t maxRequests = 0; // after this many the worker ends and the master starts another; 0: never
  std::string allow;             // TCP: the peer addresses let in (";"-separated); empty: every one
  fcgi::BodyLimits body;
};

// Serves until `stop` is set (checked between requests and while idle) or
// the worker has answered its share of requests, then ends the requests it
// has begun, hands back what it holds and leaves (handoff.h). New
// connections come from the listening socket, connections the master holds
// over `control`.
void runWorker(int listenSocket, int control, const WorkerSettings &settings, WorkerSlot &slot, Scoreboard &board,
               const std::atomic<bool> &stop);

// A TCP peer of the allowed list (";"-separated addresses; empty: every
// one); a unix socket's peer always is.
bool peerAllowed(int connection, const std::string &allow);

// Asked by the master (SIGUSR2) where its page is: the slot's trace, from a
// signal handler.
void notePagePosition(WorkerSlot &slot);
