// Paths of the machine the server runs on.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// $TMPDIR, else /tmp.
std::string systemTempDirectory();

// The directory of a path: up to and including its last "/", "./" without one.
std::string directoryOf(std::string_view path);

// The directory of the running program (a tool's home by default): where
// /proc/self/exe points, else where argv0 names it.
std::filesystem::path programDirectory(const char *argv0);
