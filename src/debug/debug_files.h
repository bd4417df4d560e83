// The files of the debug directories: the debug files that hold a request's
// state, currenterror.kvx that names the newest, the debug window's files,
// and the page library and korvex.ini placed beside them. They hold form
// input, cookies and sessions of every visitor, so only a client that may
// debug is answered them.
#pragma once

#include <string>

struct Configuration;

// Notes a directory that debug files are written to, for the rest of the
// process: a page's own korvex.ini may name one that the configuration of
// the directory itself does not.
void rememberDebugDirectory(const std::string &directory);

// Whether the file (or directory) lies in the configuration's `debugdir`,
// in a directory the process wrote debug files to, or is one of the debug
// window's files by its name. Links are resolved on both sides.
bool isDebugFile(const Configuration &config, const std::string &filePath);
