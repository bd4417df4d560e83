/*
 * Splits a command line into words and runs them as a program without a shell in between. The
 * words from commandWords go to runCommand, which starts the process and then joins a waiter
 * thread, so the caller blocks until the process has ended or the waiter has given up on it. The
 * child's pid doubles as its process group id, and the waiter's kill depends on that.
 */
#include "mail/shell_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char **environ;

namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kEscapedInDoubleQuotes = "$`\"\\\n";
constexpr std::chrono::milliseconds kPollStep{10};

// Scans a double-quoted text from the opening quote at `i`; false when it
// is not closed.
bool doubleQuoted(std::string_view line, std::size_t &i, std::string &word) {
  for (++i; i < line.size() && line[i] != '"'; ++i) {
    // Before other characters the backslash itself stays: "\$" gives $, while "\a" keeps both
    // characters.
    if (line[i] == '\\' && i + 1 < line.size() && kEscapedInDoubleQuotes.find(line[i + 1]) != std::string_view::npos) {
      if (line[++i] != '\n') word += line[i];
    } else {
      word += line[i];
    }
  }
  // `i` now rests on the closing quote, and the caller's loop steps past it.
  return i < line.size();
}

// Whether the process ended within `limit`.
bool endedWithin(int pidfd, pid_t pid, std::chrono::milliseconds limit) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do ready = poll(&p, 1, static_cast<int>(limit.count()));
    while (ready < 0 && errno == EINTR);
    // Only a timeout gives false; a failed poll counts as ended and so leads to no kill.
    return ready != 0;
  }
  // Without process descriptors: look again every few milliseconds.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so its pid stays taken until waitpid. With WNOHANG,
    // si_pid stays 0 while the child still runs.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

// The waiter: the process ends by itself within the limit, or is killed.
void waitForProcess(pid_t pid, std::chrono::milliseconds limit) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (!endedWithin(pidfd, pid, limit)) {
    // The negative pid addresses the whole group, so children the program left in it die too.
    kill(-pid, SIGKILL);
    // SIGKILL takes effect asynchronously; this wait gives the final waitpid an ended process to
    // reap.
    endedWithin(pidfd, pid, limit);
  }
  if (pidfd >= 0) close(pidfd);
  waitpid(pid, nullptr, WNOHANG);
}

int startProcess(const std::vector<std::string> &words, int outputFd, pid_t &pid) {
  std::vector<char *> argv;
  // The pointers borrow the buffers of `words`, which must outlive the spawn call.
  for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate does not inherit close-on-exec, so the program keeps its output even when
  // outputFd has that flag.
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  // The server's blocked and ignored signals are none of the program's business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  // The values set above count only with their flags; process group 0 means a new group named by
  // the child's pid.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

} // namespace

std::optional<std::vector<std::string>> commandWords(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word: a 'b c'd "" gives three words, a, b cd and an empty
  // one.
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (kBlanks.find(c) != std::string_view::npos) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is emptied explicitly.
      word.clear();
      inWord = false;
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      // A backslash before a line feed joins the lines.
      if (line[++i] != '\n') {
        word += line[i];
        inWord = true;
      }
      continue;
    }
    inWord = true;
    if (c == '\'') {
      std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      if (!doubleQuoted(line, i, word)) return std::nullopt;
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

int runCommand(const std::vector<std::string> &words, int outputFd, std::chrono::milliseconds limit) {
  if (words.empty()) return EINVAL;
  pid_t pid = 0;
  if (int error = startProcess(words, outputFd, pid)) return error;
  std::thread waiter(waitForProcess, pid, limit);
  waiter.join();
  return 0;
}
