#include "control_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

TempDirectory::TempDirectory() {
  char pattern[] = "/tmp/korvex-control-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
  path = mkdtemp(pattern);
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // The overload with an error code does not throw on a failed removal, which would end the
  // program from a destructor.
  fs::remove_all(path, ignored);
}

void writeFile(const fs::path &path, const std::string &content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

int boundSocket(unsigned short port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // sin_addr is still zero, INADDR_ANY, so the bind covers all local addresses.
  if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  return s;
}

unsigned short portOf(int s) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
  return ntohs(address.sin_port);
}

} // namespace

unsigned short freePort() {
  int s = boundSocket(0);
  unsigned short port = portOf(s);
  close(s);
  return port;
}

bool portIsFree(unsigned short port) {
  int s = boundSocket(port);
  if (s < 0) return false;
  close(s);
  return true;
}

TakenPort::TakenPort() {
  socket = boundSocket(0);
  listen(socket, 1);
  port = portOf(socket);
}

TakenPort::~TakenPort() { close(socket); }

std::string httpExchange(unsigned short port, const std::string &request, int slowReaderMs) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (slowReaderMs > 0) {
    int small = 65536;
    // Has to come before connect, because the TCP window scale is settled during the handshake.
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  // A server that stops sending fails the test instead of hanging it.
  timeval timeout{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(s);
    return "";
  }
  // MSG_NOSIGNAL turns a connection the server has already closed into an error here instead of a
  // SIGPIPE that kills the test program.
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  if (slowReaderMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowReaderMs));
  std::string response;
  char buffer[65536];
  ssize_t n;
  while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) response.append(buffer, n);
  close(s);
  return response;
}

std::string httpGet(unsigned short port, const std::string &path, int slowReaderMs) {
  return httpExchange(port, "GET " + path + " HTTP/1.0\r\n\r\n", slowReaderMs);
}

std::string responseBody(const std::string &response) {
  size_t at = response.find("\r\n\r\n");
  // The 4 skips the blank line's "\r\n\r\n"; a response without one gives an empty body.
  return at == std::string::npos ? "" : response.substr(at + 4);
}

unsigned short listeningPort(const std::optional<std::string> &line) {
  std::smatch match;
  if (!line || !std::regex_match(*line, match, std::regex("listening on port ([0-9]+)"))) return 0;
  return static_cast<unsigned short>(std::stoi(match[1]));
}

fs::path binDirectory() {
  const char *bin = std::getenv("KORVEX_BIN");
  return bin ? fs::path(bin) : fs::current_path();
}
