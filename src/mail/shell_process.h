// Running a <shell> command without a shell: its line split into words,
// the program started with its standard output on a file, and a waiter
// thread that ends it when it outlives its time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr std::chrono::milliseconds kShellTimeLimit{300000};

// The words of a command line as a POSIX shell splits them, without any
// expansion: blanks separate, single quotes keep everything, double quotes
// keep everything but backslash escapes of "$`\ and line feed, a backslash
// outside quotes keeps the next character. None for an unclosed quote or a
// NUL byte.
std::optional<std::vector<std::string>> commandWords(std::string_view line);

// Starts words[0] (searched on PATH) with the server's environment, standard
// input from /dev/null and standard output on `outputFd`, in a process group
// of its own. A waiter thread waits up to `limit` for it to end, kills the
// group with SIGKILL when it does not and waits once more as long; the
// caller waits for the waiter. 0 when the program ran, else the errno value
// of the start (EINVAL when there are no words).
int runCommand(const std::vector<std::string> &words, int outputFd, std::chrono::milliseconds limit);
