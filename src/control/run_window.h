// zumbreld with its window.
#pragma once

#include "control/command_line.h"

// Runs the window until it closes (or SIGTERM/SIGINT close it); returns the
// program's exit status.
int runWindow(const ControlContext &context, const char *programName);
