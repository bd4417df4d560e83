// The page library that debug files include: its tags turn the state dump
// into collapsible, linked sections when a debug file is opened.
#pragma once

#include <string>

extern const char kErrlibText[];
constexpr char kErrlibName[] = "errlib.kvx";

// Puts errlib.kvx into the debug directory, and a korvex.ini whose include
// path is that directory, unless files of those names are there already:
// the debug files written there then find the library. A file that cannot
// be made is left out; the debug file is written all the same.
void installPageLibrary(const std::string &debugDir);
