// The PostgreSQL driver's own log files. The driver takes its process-wide
// log switches from the driver registry (odbcinst.ini), and Debian's turns
// the communication log on: a process that closes its last connection writes
// /tmp/psqlodbc_<program>_<user><pid>.log whatever its data source says
// (CommLog=0 in the data source keeps only the connection's traffic out).
// Tests that connect give the driver manager a registry of their own with
// both logs off, through ODBCSYSINI, and check that a process left none.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Writes directory/odbcinst.ini, for ODBCSYSINI to name: the PostgreSQL
// drivers with their logs off (the tests' data sources name drivers by their
// path). The directory holds no system data sources.
inline void writeQuietDriverRegistry(const std::filesystem::path &directory) {
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "odbcinst.ini") << "[PostgreSQL ANSI]\nDriver=psqlodbca.so\nDebug=0\nCommLog=0\n"
                                               "[PostgreSQL Unicode]\nDriver=psqlodbcw.so\nDebug=0\nCommLog=0\n";
}

// The names of the driver's log files (communication and debug log) that the
// process `pid` left in /tmp.
inline std::vector<std::string> driverLogsOf(pid_t pid) {
  const std::string tail = std::to_string(pid) + ".log";
  std::vector<std::string> logs;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("psqlodbc_") && !name.starts_with("mylog_")) continue;
    // The pid follows the user name; a digit before it would make it another pid.
    if (name.size() <= tail.size() || !name.ends_with(tail)) continue;
    if (!std::isdigit(static_cast<unsigned char>(name[name.size() - tail.size() - 1]))) logs.push_back(name);
  }
  return logs;
}
