// A program run as a child process with its standard output and error
// captured, for tests of zumbreld as users run it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
public:
  // `environment` sets (a value) or removes (nullopt) variables of ours.
  ChildProcess(const std::string &program, const std::vector<std::string> &arguments,
               const std::map<std::string, std::optional<std::string>> &environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // The next line of standard output, without its line feed; nullopt when
  // none came within the time or the output ended.
  std::optional<std::string> readLine(int timeoutMs = 30000);
  // Gathers what the child writes for the given time.
  void collect(int timeoutMs);
  void signal(int number);
  // The exit status (128 + signal for a killed child); -1 when it did not end
  // within the time (it is then killed).
  int wait(int timeoutMs = 30000);

  const std::string &errorText() const { return err_; }
  pid_t pid() const { return pid_; }
  const std::string &outputText() const { return out_; }

private:
  bool pump(int timeoutMs);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  size_t outRead_ = 0;
  std::string err_;
  int status_ = -1;
  bool reaped_ = false;
};
