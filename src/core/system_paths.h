// Paths of the machine the server runs on.
#pragma once

#include <string>
#include <string_view>

// $TMPDIR, else /tmp.
std::string systemTempDirectory();

// The directory of a path: up to and including its last "/", "./" without one.
std::string directoryOf(std::string_view path);
