// Running a page from the command line (kvxrun), as a request for it would
// run it but without a client: the configuration of a tool's check
// (page_check.h), the form input from the command's NAME=VALUE pairs, the
// output without a response head on a file descriptor, and the errors as
// messages instead of error pages.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "server/page_check.h"

struct CommandRequest {
  std::string home; // the directory of the global korvex.ini
  std::string page; // an absolute path
  // The form input `ff`: each value as given (nothing is URL-decoded), under
  // its name as a query string would name it ("a.b" is the field b of ff.a).
  std::vector<std::pair<std::string, std::string>> form;
  int output = 1; // where the page's output goes
};

enum class CommandVerdict {
  Ran,                // to its end
  CompileMessages,    // it has compile messages: not run
  RunError,           // a run-time error or an abort ended it
  ConfigurationError, // the server would refuse it (check.complaint)
};

struct CommandRun {
  CommandVerdict verdict = CommandVerdict::Ran;
  // The configuration's origin, log and complaint, the compilation's
  // messages, then a run-time error's (after those stored before it).
  PageCheck check;
  bool compiled = false; // its icode (or its library's) was missing or stale and has been written
  double compileSeconds = 0, runSeconds = 0;
  std::size_t poolBytes = 0; // the run's request pool at its end, its peak
};

// Runs the page from its icode when that is current, else compiles it (its
// library first) as the page driver would, writes the icode and runs that.
// An abort that is no run-time error (the memory limit) writes its error
// log line on standard error.
CommandRun runPageCommand(const CommandRequest &request);
