// The headless event loop: poll(2) over the sockets the server library asked
// to watch, handing every ready socket to CheckForRequest.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvex/server_api.h"

struct PollLoop {
  struct Watch {
    int socket;
    int events;
  };
  std::vector<Watch> watches;
  // When the library wants its timer event; none while it wants none.
  std::optional<std::chrono::steady_clock::time_point> timerDue;
  KorvexNotifier notifier{};
  CheckForRequestFn checkForRequest = nullptr;
  std::string programPath;
  std::string user;
  // Where the library's message boxes go besides standard error; may be empty.
  std::function<void(const char *text)> onMessage;
  // Where the access log's lines go; empty: nowhere.
  std::function<void(const char *line)> onAccessLog;
};

// Fills `loop.notifier` so that the library's watch requests land in `loop`.
void initPollLoop(PollLoop &loop, CheckForRequestFn checkForRequest, std::string programPath,
                  std::string user);

// Waits at most `timeoutMs` (less when the library's timer is due sooner) for
// ready sockets and dispatches them, then the timer when it is due; returns
// the number of events dispatched, or -1 when poll failed for a reason other than
// a signal.
int runPollOnce(PollLoop &loop, int timeoutMs);

// Runs until `stop` becomes true (checked at least every 200 ms).
void runPollLoop(PollLoop &loop, const std::atomic<bool> &stop);
