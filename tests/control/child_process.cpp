/*
 * Starts a program with posix_spawn, its standard output and error tied to two pipes, and gathers
 * what it writes into two growing strings. Reading happens only in pump, which readLine, collect
 * and wait call in their loops, so the pipes empty only while one of those runs. readLine hands
 * out lines by moving an offset and leaves the text in place for outputText. Once wait has reaped
 * the child, neither signal nor the destructor uses its process id again.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char **environ;

namespace {

// A name in `changes` is left out of the copy first and added back only with a value, so it never
// appears twice: FOO=1 changed to 2 gives just FOO=2.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>> &changes) {
  std::vector<std::string> result;
  for (char **entry = environ; *entry; ++entry) {
    std::string text = *entry;
    if (!changes.contains(text.substr(0, text.find('=')))) result.push_back(text);
  }
  for (const auto &[name, value] : changes)
    if (value) result.push_back(name + "=" + *value);
  return result;
}

// The result points into `texts`, which must stay alive and unchanged while it is used; the final
// null ends the list for posix_spawn.
std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> result;
  for (std::string &text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

} // namespace

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &arguments,
                           const std::map<std::string, std::optional<std::string>> &environment) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so 1 and 2 survive in the child while the pipes' own
  // descriptors do not.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp = environmentWith(environment);
  std::vector<char *> argvPointers = pointers(argv), envpPointers = pointers(envp);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvPointers.data(), envpPointers.data()) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While we held a write end open, the pipe would never report its end.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Reads what the child wrote within `timeoutMs`; false when both pipes ended.
bool ChildProcess::pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  // A quiet timeout counts as true, since only the end of both pipes may stop the callers' loops.
  // poll skips a descriptor of -1, so one ended pipe does not disturb the other.
  if (poll(fds, 2, timeoutMs) <= 0) return true;
  std::string *targets[2] = {&out_, &err_};
  int *descriptors[2] = {&outFd_, &errFd_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      targets[i]->append(buffer, n);
    } else {
      close(*descriptors[i]);
      *descriptors[i] = -1;
    }
  }
  return true;
}

std::optional<std::string> ChildProcess::readLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t end = out_.find('\n', outRead_);
    if (end != std::string::npos) {
      std::string line = out_.substr(outRead_, end - outRead_);
      outRead_ = end + 1;
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as forever, so the time left is checked before it is passed
    // on.
    if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return std::nullopt;
  }
}

void ChildProcess::collect(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return;
  }
}

void ChildProcess::signal(int number) {
  if (pid_ > 0 && !reaped_) kill(pid_, number);
}

int ChildProcess::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!reaped_) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      // Exit status 2 gives 2; death by SIGTERM (15) gives 143.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    // Emptying the pipes here keeps a talkative child from blocking on a full one and never
    // ending. Once both have ended, the sleep stops this loop from spinning.
    if (!pump(20)) usleep(20000);
  }
  // What the child wrote last.
  auto drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Normally ends when both pipes do; the limit covers a descendant of the child that still holds
  // them open.
  while (pump(50) && std::chrono::steady_clock::now() < drainUntil) {
  }
  return status_;
}
