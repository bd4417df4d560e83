/*
 * Turns SIGTERM and SIGINT into a flag and a pipe byte that ordinary code can wait for.
 */
#include "control/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

std::atomic<bool> stopFlag{false};
int pipeWriteEnd = -1;

// Runs in signal context, so it does no more than an atomic store and a write().
extern "C" void onStopSignal(int) {
  stopFlag.store(true);
  if (pipeWriteEnd >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(pipeWriteEnd, &byte, 1);
  }
}

} // namespace

int installStopSignals() {
  int ends[2] = {-1, -1};
  int readEnd = -1;
  // The pipe is made once; a later call returns -1. Being non-blocking, a full pipe cannot stall
  // the handler.
  if (pipeWriteEnd < 0 && pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    readEnd = ends[0];
    pipeWriteEnd = ends[1];
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocked poll returns at once and the loop sees the flag.
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return readEnd;
}

const std::atomic<bool> &stopRequested() { return stopFlag; }
