// --help and --version, alike in every program: `PROGRAM --help` prints its
// usage and its options with their defaults, `PROGRAM --version` its name
// and version, both on standard output, and the program exits 0.
#pragma once

#include <cstdio>
#include <cstring>

// True when the command line is one of the two, after printing the answer.
inline bool answeredHelpOrVersion(int argc, char **argv, const char *program, const char *help) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) std::fputs(help, stdout);
  else if (std::strcmp(argv[1], "--version") == 0) std::printf("%s %s\n", program, KORVEX_VERSION);
  else return false;
  return true;
}
