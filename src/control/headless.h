// zumbreld --headless: the server without a window, on a poll loop, until
// SIGTERM or SIGINT.
#pragma once

#include "control/command_line.h"

// Returns the program's exit status.
int runHeadless(const ControlContext &context);
