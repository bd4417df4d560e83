// SIGTERM and SIGINT ask the control program to end: the handler sets a flag
// (the headless loop looks at it) and writes a byte to a pipe (the window's
// event loop watches it).
#pragma once

#include <atomic>

// Installs the handlers; returns the pipe's read end, or -1 when no pipe
// could be made (the flag still works).
int installStopSignals();

const std::atomic<bool> &stopRequested();
