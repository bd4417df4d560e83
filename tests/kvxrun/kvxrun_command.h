// Running kvxrun (or a peer's interpreter) as a command, with its standard
// output and standard error apart.
#pragma once

#include <string>
#include <vector>

struct CommandOutput {
  std::string out, err;
  int status = -1; // the exit status; -1 when it did not exit
};

// `program` with these arguments (each one word), no shell in between.
CommandOutput runProgram(const std::string &program, const std::vector<std::string> &arguments);

// The kvxrun of this build.
std::string kvxrunPath();
