// The master of korvexd: forks the workers that accept on the listening
// socket, replaces those that die, holds the web server's idle kept
// connections while no worker needs them, ends requests past their time and
// serves the status endpoint. It runs no page. Each round of its loop does
// one thing per step, in this order:
//
//   signals           TERM: a graceful stop; HUP: reload; USR1: the slow log reopened
//   enforceDeadlines  a request past --request-timeout: its worker ended, its client answered 504;
//                     the slow log; replaced workers past --graceful-timeout killed
//   handOut           each connection with a request waiting, to a worker (handoff.h)
//   wait              one poll of the channels, the held connections and the status endpoint
//   reap              ended workers: what they held taken back, their slots freed
//   replace           new workers for those that died, after a back-off when they die at once
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvexd/scoreboard.h"
#include "korvexd/settings.h"
#include "korvexd/status_endpoint.h"

// TERM, INT, HUP and USR1 for the master; SIGPIPE ignored.
void installMasterSignals();

class Master {
public:
  // Owns both sockets (`status` may be null); the settings come again from
  // `given` and the program's place on a reload.
  Master(Given given, const char *program, const Options &options, int listenSocket,
         std::unique_ptr<StatusEndpoint> status);
  ~Master();
  Master(const Master &) = delete;
  Master &operator=(const Master &) = delete;

  // Serves until a stop: 0, or 1 when there is no memory for the
  // scoreboard.
  int run();

  class SlowLog;
  // The master's copy of a connection whose request ran past its time,
  // answered once its worker is reaped.
  struct TimedOut {
    int connection = -1;
    std::uint16_t requestId = 0;
    bool keep = false;
    double startedAt = 0;
  };
  // The master keeps both ends of a worker's channel: its own, and a copy of
  // the worker's, so that a Connection the worker never took stays readable
  // after the worker is gone.
  struct Channel {
    int control = -1;   // the master's end
    int workerEnd = -1; // read only once the worker is reaped
  };
  struct Running {
    std::size_t slot;
    Channel channel;
    double started;           // monotonic seconds
    double killAt = 0;        // a worker being ended: SIGKILL then
    double retiredAt = 0;     // a reload replaced it: it ends after its request
    double slowLoggedFor = 0; // the start of the request last written to the slow log
    TimedOut timedOut;
  };

private:
  void cycle();
  void stop(double now);
  void reload(double now);
  void enforceDeadlines(double now);
  void endTimedOut(pid_t pid, Running &w, double now);
  void handOut();
  bool handTo(Running &w, bool busy, int connection);
  void wait();
  void reap(double now);
  void replace();
  void startWorker();
  std::vector<int> inherited() const;

  Given given_;
  const char *program_;
  Options o_;
  WorkerSettings settings_;
  int listen_;
  std::unique_ptr<StatusEndpoint> status_;
  Scoreboard board_;
  StatusTotals totals_;
  std::unique_ptr<SlowLog> slowLog_;
  std::map<pid_t, Running> workers_;
  // The kept connections the master holds while no worker needs them:
  // each goes to an idle worker once a request comes on it, and is closed
  // once the web server closes it.
  std::vector<int> parked_;  // watched for a request or the web server's close
  std::vector<int> waiting_; // a request came: for the next idle worker
  std::vector<pid_t> ready_; // workers that said Ready since the last round
  double backoff_ = 0;
  double restartAt_ = 0;    // when the workers that died may be replaced
  int replacements_ = 0;    // how many are due
  double stopDeadline_ = 0; // set once a graceful stop has told the workers
};
