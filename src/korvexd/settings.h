// korvexd's settings: the defaults, then HOME/korvexd.conf ("name = value"
// lines, "#" comments), then the command line, which wins. A setting has
// the same name in both places ("--workers 4", "workers = 4").
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvexd/fastcgi_worker.h"

extern const char kUsage[];

// The scoreboard has room for twice this many: during a reload the new
// workers start before the old ones have finished.
constexpr int kMaxWorkers = 256;

struct Options {
  std::string home, docroot, listen, status, slowlog;
  std::string allow = "127.0.0.1"; // TCP and status peers; a unix socket's file mode decides who connects
  int workers = 0;                 // 0: one per processor
  int maxRequests = 0;             // 0: never recycled
  int requestTimeout = 60;
  int gracefulTimeout = 30;
  int slowlogTimeout = 0; // 0: no slow log
  double profileSlow = 0; // seconds; 0: no request is profiled
  int maxBodySize = 100;  // megabytes
  bool trustRemoteUser = false; // the web server authenticates: its REMOTE_USER is the user
  bool development = false;
};

struct Setting;
// The settings the command line gives, in its order.
using Given = std::vector<std::pair<const Setting *, std::string>>;

// The text to print before exiting with 2 when the command line is wrong.
std::optional<std::string> parseCommandLine(int argc, char **argv, Given &given);
// The defaults, then the file in HOME (the program's directory unless
// --home), then `given`; the complaint when any of them does not read. Read
// again on each reload.
std::optional<std::string> loadOptions(const Given &given, const char *program, Options &o);

// What a worker needs of them.
WorkerSettings workerSettings(const Options &o);
