// The configuration a page runs under. The options arrive with the
// configuration reader; until then a request carries none of them.
#pragma once

#include <string>

struct Configuration {
  std::string errorlog; // file the error log lines are appended to; empty: no log
  std::string admin;    // SERVER_ADMIN
};
