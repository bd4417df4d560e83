#include "server/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "korvex/server_api.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

TestServer::TestServer() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/korvex-test-XXXXXX";
  root = mkdtemp(pattern);
  docroot = root / "htdocs";
  sysroot = root / "sysdocs";
  home = root / "home";
  fs::create_directories(home);
  fs::create_directories(docroot);
  fs::create_directories(sysroot);
}

TestServer::~TestServer() {
  stop();
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  fs::remove_all(root, ignored);
}

bool TestServer::start(const char *access, const char *virtualDir, const char *user) {
  stop();
  initPollLoop(loop_, CheckForRequest, (home / "zumbreld").string(), user);
  loop_.onMessage = [this](const char *text) { messages.emplace_back(text); };
  loop_.onAccessLog = [this](const char *line) {
    std::lock_guard lock(accessMutex_);
    accessLines_.emplace_back(line);
  };
  InitServer(&loop_.notifier, 1024);
  SetParams(requestedPort, docroot.c_str(), sysroot.c_str(), virtualDir, access);
  if (SetBindAddress(bindAddress) != 0) return false;
  if (StartServer() != 0) return false;
  port = ListeningPort();
  stopping_ = false;
  thread_ = std::thread([this] { runPollLoop(loop_, stopping_); });
  return true;
}

void TestServer::stop() {
  // The check lets stop() run repeatedly, or with no thread started: start() and the destructor
  // both call it.
  if (thread_.joinable()) {
    stopping_ = true;
    thread_.join();
  }
  StopServer();
}

void TestServer::writeFile(const std::string &relative, const std::string &content) const {
  fs::path path = docroot / relative;
  fs::create_directories(path.parent_path());
  // An existing file is replaced, and the temporary stream closes at the end of the statement, so
  // the content is written before the next request.
  std::ofstream(path, std::ios::binary) << content;
}

void TestServer::writeGlobalIni(const std::string &content) const {
  std::ofstream(home / "korvex.ini", std::ios::binary) << content;
}

// A missing file reads as "", the same as an empty one.
std::string TestServer::readFile(const std::string &relative) const {
  std::ifstream in(docroot / relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> TestServer::accessLog() const {
  std::lock_guard lock(accessMutex_);
  return accessLines_;
}

std::vector<std::string> TestServer::waitForAccessLog(size_t count) const {
  std::vector<std::string> lines;
  auto enough = [&] {
    lines = accessLog();
    return lines.size() >= count;
  };
  waitUntil(enough, std::chrono::seconds(5));
  return lines;
}

int connectTo(unsigned short port) { return connectFrom(nullptr, "127.0.0.1", port); }

int connectFrom(const char *source, const char *destination, unsigned short port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (source) {
    inet_pton(AF_INET, source, &address.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(s);
      return -1;
    }
  }
  address.sin_port = htons(port);
  inet_pton(AF_INET, destination, &address.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  return s;
}

std::string roundTripFrom(const char *source, unsigned short port, const std::string &request) {
  int s = connectFrom(source, "127.0.0.1", port);
  if (s < 0) return "connect failed";
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  shutdown(s, SHUT_WR);
  std::string response = readAll(s);
  close(s);
  return response;
}

std::string readAll(int socket) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(socket, buffer, sizeof buffer, 0)) > 0) out.append(buffer, n);
  return out;
}

std::string roundTrip(unsigned short port, const std::vector<std::string> &pieces, int pauseMs) {
  int s = connectTo(port);
  if (s < 0) return "connect failed";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    // MSG_NOSIGNAL turns a connection the server has already closed into an error return instead
    // of a SIGPIPE that would end the test process.
    send(s, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  shutdown(s, SHUT_WR);
  std::string response = readAll(s);
  close(s);
  return response;
}

std::string roundTrip(unsigned short port, const std::string &request) {
  return roundTrip(port, std::vector<std::string>{request});
}

std::string headerOf(const std::string &response, const std::string &name) {
  std::string head = response.substr(0, response.find("\r\n\r\n"));
  // The leading line break ties the name to the start of a line, so "Range" does not match inside
  // "Content-Range". Letter case matters.
  std::string key = "\r\n" + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  // After the last header no line break follows; find then returns npos and substr runs to the end
  // of the head.
  return head.substr(at, head.find("\r\n", at) - at);
}

CommandResult runCommand(const std::string &program, const std::vector<std::string> &arguments) {
  std::string command = program;
  for (const std::string &argument : arguments) {
    command += " '";
    // Inside single quotes the shell takes everything literally except the quote itself, so it's
    // becomes 'it'\''s'.
    for (char c : argument) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  // The -1 remains when the pipe cannot be opened, and is also used for a program that did not
  // exit normally.
  CommandResult result{"", -1};
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

// The exit status is dropped, so a failed transfer shows up only as empty or partial output; the
// error text goes to standard error.
std::string curl(const std::vector<std::string> &arguments) {
  std::vector<std::string> all{"--silent", "--show-error"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return runCommand("curl", all).output;
}

std::string bodyOf(const std::string &response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}
