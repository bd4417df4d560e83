#include "korvexd/scoreboard.h"

#include <sys/mman.h>

#include <ctime>
#include <new>

Scoreboard makeScoreboard(std::size_t count) {
  std::size_t bytes = sizeof(WorkerSlot) * count + sizeof(std::atomic<std::uint64_t>) + sizeof(std::atomic<int>);
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return {};
  Scoreboard board;
  board.slots = new (memory) WorkerSlot[count];
  board.count = count;
  char *totals = static_cast<char *>(memory) + sizeof(WorkerSlot) * count;
  board.accepted = new (totals) std::atomic<std::uint64_t>(0);
  board.waiting = new (totals + sizeof(std::atomic<std::uint64_t>)) std::atomic<int>(0);
  return board;
}

double monotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
