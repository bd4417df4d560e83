// What the master knows of its workers while they run: one slot per worker
// in memory shared across the fork, written by the worker, read by the
// master (the status endpoint, the request time limit).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct WorkerSlot {
  std::atomic<int> state{0}; // WorkerState, moved as handoff.h says
  std::atomic<pid_t> pid{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<double> startedAt{0}; // the running request's start, monotonic seconds
  char uri[512] = "";               // the running request's URI
  // What the master needs to answer the running request itself when it
  // ends the worker past the request's time: the connection (the worker's
  // descriptor), the request's id, whether the web server keeps the
  // connection, and whether any byte of the answer has left.
  std::atomic<int> connection{-1};
  std::atomic<std::uint16_t> requestId{0};
  std::atomic<bool> keepConnection{false};
  std::atomic<bool> answerStarted{false};
  // Where the page was when the master last asked (SIGUSR2): its calls,
  // one line each, innermost first. traceWritten counts the answers.
  char trace[4096] = "";
  std::atomic<unsigned> traceWritten{0};
};

struct Scoreboard {
  WorkerSlot *slots = nullptr;
  std::size_t count = 0;
  // Totals the master keeps.
  std::atomic<std::uint64_t> *accepted = nullptr; // requests workers started
  std::atomic<int> *waiting = nullptr;             // held connections whose request waits for a worker
};

// Shared memory for `count` slots and the totals; survives fork.
Scoreboard makeScoreboard(std::size_t count);

double monotonicSeconds();
