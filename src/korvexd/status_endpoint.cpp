#include "korvexd/status_endpoint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "korvexd/fastcgi_worker.h"
#include "korvexd/handoff.h"

namespace {

// A status client has this long from its connect to its answer's last byte.
constexpr double kClientSeconds = 2;
// Held at once; more wait in the listen queue until one goes.
constexpr std::size_t kMostClients = 64;
// A head longer than this is answered by its request line as it stands.
constexpr std::size_t kMostHead = 4096;

std::string statusJson(const Scoreboard &board, const StatusTotals &totals) {
  nlohmann::json workers = nlohmann::json::array();
  int busy = 0, idle = 0;
  double now = monotonicSeconds();
  for (std::size_t i = 0; i < board.count; ++i) {
    const WorkerSlot &slot = board.slots[i];
    WorkerState state = stateOf(slot);
    if (state == WorkerState::Free) continue;
    bool running = runsRequest(state);
    (running ? busy : idle) += 1;
    double started = slot.startedAt;
    std::string uri = running ? std::string(slot.uri) : std::string();
    workers.push_back({{"pid", slot.pid.load()},
                       {"state", running ? "busy" : "idle"},
                       {"requests", slot.requests.load()},
                       {"uri", uri.substr(0, uri.find('?'))},
                       {"seconds", running && started > 0 ? now - started : 0.0}});
  }
  nlohmann::json status = {{"accepted", board.accepted->load()},
                           {"busy", busy},
                           {"idle", idle},
                           {"restarts", totals.restarts},
                           {"timeouts", totals.timeouts},
                           {"slow_requests", totals.slowRequests},
                           {"workers", workers}};
  // The scoreboard's copy of a URI holds whatever bytes the request had, and
  // may end inside a character.
  return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string answerTo(std::string_view head, const Scoreboard &board, const StatusTotals &totals) {
  bool status = head.starts_with("GET /status ") || head.starts_with("GET /status?");
  std::string body = status ? statusJson(board, totals) : "not found\n";
  return std::string(status ? "HTTP/1.0 200 OK" : "HTTP/1.0 404 Not Found") +
         "\r\nContent-Type: " + (status ? "application/json" : "text/plain") +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool headComplete(const std::string &head) {
  return head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos ||
         head.size() >= kMostHead;
}

} // namespace

StatusEndpoint::~StatusEndpoint() {
  for (const Client &client : clients_) close(client.socket);
  close(listen_);
}

void StatusEndpoint::watch(std::vector<pollfd> &watched) const {
  watched.push_back({listen_, static_cast<short>(clients_.size() < kMostClients ? POLLIN : 0), 0});
  for (const Client &client : clients_)
    watched.push_back({client.socket, static_cast<short>(client.out.empty() ? POLLIN : POLLOUT), 0});
}

std::vector<int> StatusEndpoint::descriptors() const {
  std::vector<int> all{listen_};
  for (const Client &client : clients_) all.push_back(client.socket);
  return all;
}

void StatusEndpoint::serve(const pollfd *ready, const std::string &allow, const Scoreboard &board,
                           const StatusTotals &totals) {
  double now = monotonicSeconds();
  // From the last, so that removing one keeps the others' places in `ready`.
  for (std::size_t i = clients_.size(); i-- > 0;) {
    if (now < clients_[i].deadline && step(clients_[i], ready[1 + i].revents, board, totals)) continue;
    close(clients_[i].socket);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (ready[0].revents) accept(allow);
}

void StatusEndpoint::accept(const std::string &allow) {
  while (clients_.size() < kMostClients) {
    int socket = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) return;
    if (!peerAllowed(socket, allow)) {
      std::fprintf(stderr, "korvexd: a status connection from an address not allowed, closed\n");
      close(socket);
      continue;
    }
    clients_.push_back({socket, monotonicSeconds() + kClientSeconds, {}, {}});
  }
}

bool StatusEndpoint::step(Client &client, short revents, const Scoreboard &board, const StatusTotals &totals) {
  if (!revents) return true;
  if (client.out.empty()) {
    char bytes[1024];
    ssize_t n = recv(client.socket, bytes, sizeof bytes, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    client.head.append(bytes, static_cast<std::size_t>(n));
    if (!headComplete(client.head)) return true;
    client.out = answerTo(client.head, board, totals);
  }
  ssize_t n = send(client.socket, client.out.data(), client.out.size(), MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  client.out.erase(0, static_cast<std::size_t>(n));
  return !client.out.empty();
}
