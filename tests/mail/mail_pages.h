// Pages run in a request of their own with `secure` and `mailusemapi` off,
// as the mail, shell and writefile tests need them, and a census of what
// the process holds: descriptors and child processes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "builtins/builtin_pages.h"

inline std::string runOpenPage(std::string_view page, const std::function<void(Configuration &)> &configure = {}) {
  ParseFixture fixture;
  setOptionFromText(fixture.config, Option::Secure, "off");
  setOptionFromText(fixture.config, Option::Mailusemapi, "off");
  if (configure) configure(fixture.config);
  return runPageIn(fixture, page);
}

inline int entriesOf(const char *dir) {
  int count = 0;
  if (DIR *d = opendir(dir)) {
    while (readdir(d)) ++count;
    closedir(d);
  }
  return count;
}

inline int openDescriptors() { return entriesOf("/proc/self/fd"); }

// Children of every thread of this process, zombies included.
inline int childProcesses() {
  int count = 0;
  std::string tasks = "/proc/" + std::to_string(getpid()) + "/task";
  if (DIR *d = opendir(tasks.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream children(tasks + "/" + e->d_name + "/children");
      std::string pid;
      while (children >> pid) ++count;
    }
    closedir(d);
  }
  return count;
}
