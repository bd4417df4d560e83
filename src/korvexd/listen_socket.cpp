#include "korvexd/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

std::optional<int> number(const std::string &text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// The reason, from errno; an address in use names the option that chooses
// another.
void cannotListen(const std::string &address, const char *option) {
  int error = errno;
  std::string hint = error == EADDRINUSE ? std::string("; choose another address with ") + option : "";
  std::fprintf(stderr, "korvexd: cannot listen on %s: %s%s\n", address.c_str(), std::strerror(error), hint.c_str());
}

} // namespace

int listenOn(const std::string &address, std::string &shown, const char *option) {
  int s = -1;
  if (address.starts_with("unix:")) {
    std::string path = address.substr(5);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) {
      std::fprintf(stderr, "korvexd: %s is not a usable socket path\n", path.c_str());
      return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    // A socket file left by an earlier run goes; any other file stays.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || chmod(path.c_str(), 0660) != 0) {
      cannotListen(address, option);
      if (s >= 0) close(s);
      return -1;
    }
    shown = address;
  } else {
    std::size_t colon = address.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::optional<int> port = colon == std::string::npos ? std::nullopt : number(address.substr(colon + 1));
    bool any = colon != std::string::npos && address.substr(colon + 1) == "0";
    if ((!port && !any) || inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr) != 1 ||
        (port && *port > 65535)) {
      std::fprintf(stderr, "korvexd: %s is neither unix:/path nor HOST:PORT\n", address.c_str());
      return -1;
    }
    a.sin_port = htons(static_cast<std::uint16_t>(port.value_or(0)));
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t length = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
      cannotListen(address, option);
      if (s >= 0) close(s);
      return -1;
    }
    shown = address.substr(0, colon) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (listen(s, 1024) != 0) {
    cannotListen(address, option);
    close(s);
    return -1;
  }
  // Every worker waits for the socket to be readable and then accepts: the
  // one that loses the race must not block in accept.
  fcntl(s, F_SETFL, O_NONBLOCK);
  return s;
}
