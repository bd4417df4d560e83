#include "mail/smtp_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/wait_until.h"

extern char **environ;

namespace {

// Binary mode keeps CR LF pairs as sent. A file that does not exist gives an empty string, so a
// session without an envelope file has an empty envelope.
std::string fileText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line the child writes, within ten seconds.
std::string firstLine(int fd) {
  std::string line;
  char c;
  // Reading single bytes stops exactly at the line feed. A timeout or a closed pipe ends the loop
  // too, and whatever has arrived is returned, perhaps nothing.
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

} // namespace

SmtpPeer::SmtpPeer(const SmtpPeerOptions &options) {
  // Numbers the peers of one process, while the process id separates processes.
  static int serial = 0;
  directory_ = std::filesystem::temp_directory_path() /
               ("korvex-smtp-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
  std::filesystem::create_directories(directory_);
  std::vector<std::string> args = {KORVEX_PYTHON, KORVEX_SMTP_PEER, directory_.string()};
  if (!options.refuseSender.empty()) args.insert(args.end(), {"--refuse-sender", options.refuseSender});
  if (!options.refuseRecipient.empty()) args.insert(args.end(), {"--refuse-recipient", options.refuseRecipient});
  if (options.multilineHelo) args.push_back("--multiline-helo");
  // These pointers lead into the strings of args, which must not change until the spawn is done.
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made onto its standard output
  // lacks the flag and survives.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With this end still open, a child that died early would not show as end of file, and the read
  // would sit out its timeout.
  close(out[1]);
  std::string line = pid_ > 0 ? firstLine(out[0]) : "";
  close(out[0]);
  if (line.rfind("port ", 0) == 0) port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
}

SmtpPeer::~SmtpPeer() {
  // The guard matters: kill with -1 would signal every process it may reach. Waiting afterwards
  // leaves no zombie for childProcesses to count.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::filesystem::remove_all(directory_);
}

std::string SmtpPeer::service() const { return "127.0.0.1:" + std::to_string(port_); }

SmtpSession SmtpPeer::session(int n) const {
  std::filesystem::path wire = directory_ / ("conn-" + std::to_string(n) + ".wire");
  if (!waitUntil([&] { return std::filesystem::exists(wire); }, std::chrono::seconds(10))) return {};
  return {fileText(wire), fileText(directory_ / ("conn-" + std::to_string(n) + ".envelope"))};
}

int SmtpPeer::sessionCount() const {
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator(directory_))
    if (entry.path().extension() == ".wire") ++count;
  return count;
}

unsigned short unusedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  // The port is still 0 here, which lets the system choose a free one; getsockname then reads it
  // back.
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &size);
  close(s); // nothing listens there once it is closed
  return ntohs(a.sin_port);
}
