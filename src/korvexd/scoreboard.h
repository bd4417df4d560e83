// What the master knows of its workers while they run: one slot per worker
// in memory shared across the fork, written by the worker, read by the
// master (the status endpoint, the request time limit).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

enum class WorkerState : int { Free, Idle, Busy };

struct WorkerSlot {
  std::atomic<int> state{0}; // WorkerState
  std::atomic<pid_t> pid{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<double> startedAt{0}; // the running request's start, monotonic seconds
  char uri[512] = "";               // the running request's URI
  char position[512] = "";          // where the page was when the worker was asked
};

struct Scoreboard {
  WorkerSlot *slots = nullptr;
  std::size_t count = 0;
  // Totals the master keeps.
  std::atomic<std::uint64_t> *accepted = nullptr; // requests workers started
};

// Shared memory for `count` slots and the totals; survives fork.
Scoreboard makeScoreboard(std::size_t count);

double monotonicSeconds();
