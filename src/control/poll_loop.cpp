/*
 * Turns the server library's watch and timer requests into poll calls and hands the results back
 * to it. The callbacks installed by initPollLoop() keep the watch list and the timer's due time in
 * the PollLoop; runPollOnce() reads both, waits, and calls checkForRequest, which may change them
 * again during the same pass. runPollLoop() repeats such passes until the stop flag is set or poll
 * fails.
 */
#include "control/poll_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// Keeps at most one entry per socket: no events removes it, other events replace or add it.
// Iterators into the list do not survive a call.
void watchSocket(void *self, int socket, int events) {
  auto &watches = static_cast<PollLoop *>(self)->watches;
  auto it = std::find_if(watches.begin(), watches.end(),
                         [socket](const PollLoop::Watch &w) { return w.socket == socket; });
  if (events == KORVEX_EVENT_NONE) {
    if (it != watches.end()) watches.erase(it);
  } else if (it != watches.end()) {
    it->events = events;
  } else {
    watches.push_back({socket, events});
  }
}

void setTimer(void *self, int milliseconds) {
  auto &due = static_cast<PollLoop *>(self)->timerDue;
  // A negative delay cancels the timer; 0 makes it due at once.
  if (milliseconds < 0) due.reset();
  else due = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// The poll timeout: `timeoutMs`, or less when the timer is due sooner.
int pollTimeout(const PollLoop &loop, int timeoutMs) {
  if (!loop.timerDue) return timeoutMs;
  // Rounded up so that 0.4 ms left waits 1 ms; rounding down to 0 would spin until the timer is
  // due. With timeoutMs 200, a timer due in 350 ms gives 200 and one due in 50 ms gives 50.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*loop.timerDue - std::chrono::steady_clock::now());
  long long ms = std::max<long long>(wait.count(), 0);
  if (timeoutMs >= 0) ms = std::min<long long>(ms, timeoutMs);
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void showMessage(void *self, const char *text) {
  auto &onMessage = static_cast<PollLoop *>(self)->onMessage;
  if (onMessage) onMessage(text);
}

void logAccess(void *self, const char *line) {
  auto &onAccessLog = static_cast<PollLoop *>(self)->onAccessLog;
  if (onAccessLog) onAccessLog(line);
}

} // namespace

void initPollLoop(PollLoop &loop, CheckForRequestFn checkForRequest, std::string programPath,
                  std::string user) {
  // The callbacks reach the loop through this pointer, so it must not be moved or copied elsewhere
  // while the library uses the notifier.
  loop.notifier.self = &loop;
  loop.notifier.watch = watchSocket;
  loop.notifier.messageBox = showMessage;
  loop.notifier.accessLog = logAccess;
  loop.notifier.setTimer = setTimer;
  loop.checkForRequest = checkForRequest;
  loop.programPath = std::move(programPath);
  loop.user = std::move(user);
}

int runPollOnce(PollLoop &loop, int timeoutMs) {
  // A copy of the watches, because handlers may change the list while the results are walked.
  std::vector<pollfd> fds;
  fds.reserve(loop.watches.size());
  for (const auto &w : loop.watches)
    fds.push_back({w.socket, static_cast<short>(w.events == KORVEX_EVENT_WRITE ? POLLOUT : POLLIN), 0});
  int ready = poll(fds.data(), fds.size(), pollTimeout(loop, timeoutMs));
  if (ready < 0) return errno == EINTR ? 0 : -1;
  int dispatched = 0;
  for (const auto &fd : fds) {
    if (fd.revents == 0) continue;
    // A handler may have changed or dropped this watch (a socket closed and
    // its number reused); dispatch only what is still asked for.
    auto it = std::find_if(loop.watches.begin(), loop.watches.end(),
                           [&](const PollLoop::Watch &w) { return w.socket == fd.fd; });
    if (it == loop.watches.end()) continue;
    // The event passed on is the one now watched for, not poll's revents, so an error or hang-up
    // also arrives as that event.
    int event = it->events;
    loop.checkForRequest(loop.programPath.c_str(), loop.user.c_str(), fd.fd, event, 0);
    ++dispatched;
  }
  if (loop.timerDue && *loop.timerDue <= std::chrono::steady_clock::now()) {
    // Cleared before the call, since the handler may set a new timer that a later reset would
    // erase.
    loop.timerDue.reset();
    loop.checkForRequest(loop.programPath.c_str(), loop.user.c_str(), -1, KORVEX_EVENT_TIMER, 0);
    ++dispatched;
  }
  return dispatched;
}

void runPollLoop(PollLoop &loop, const std::atomic<bool> &stop) {
  while (!stop.load()) {
    if (runPollOnce(loop, 200) < 0) break;
  }
}
