#include "korvexd/fastcgi_worker.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/posix_file.h"
#include "server/fastcgi_records.h"

namespace {

const fcgi::ManagementValues kValues{"1", "1", "0"}; // one connection, one request at a time, no multiplexing

bool sendAll(int connection, const std::string &bytes) {
  return bytes.empty() || writeAll(connection, bytes.data(), bytes.size());
}

// Waits for bytes; false on a time-out, an error, or a stop signal.
bool readable(int connection, int timeoutSeconds, const std::atomic<bool> &stop) {
  pollfd p{connection, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, timeoutSeconds * 1000);
  } while (n < 0 && errno == EINTR && !stop);
  return n > 0;
}

} // namespace

void serveConnection(int connection, const WorkerSettings &settings, const std::atomic<bool> &stop) {
  fcgi::RequestAssembler assembler(kValues);
  char buffer[16384];
  for (;;) {
    if (!readable(connection, settings.readTimeoutSeconds, stop)) return;
    ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (std::optional<fcgi::Error> error = assembler.close())
        std::fprintf(stderr, "korvexd: %s\n", fcgi::errorText(*error));
      return;
    }
    fcgi::Progress progress = assembler.take({buffer, static_cast<size_t>(n)});
    if (!sendAll(connection, assembler.takeReplies())) return;
    if (progress == fcgi::Progress::Failed) {
      std::fprintf(stderr, "korvexd: closing a connection: %s\n", fcgi::errorText(*assembler.error()));
      return;
    }
    while (progress == fcgi::Progress::RequestReady) {
      const fcgi::Request &request = assembler.request();
      std::string answer;
      if (request.aborted)
        fcgi::appendEndRequest(answer, request.requestId, 0, fcgi::ProtocolStatus::REQUEST_COMPLETE);
      else
        runFastCgiRequest(settings.site, request, answer);
      bool keep = request.keepConnection;
      if (!sendAll(connection, answer)) return;
      assembler.finishRequest();
      if (!keep || stop) return;
      progress = assembler.take({});
      if (!sendAll(connection, assembler.takeReplies()) || progress == fcgi::Progress::Failed) return;
    }
  }
}

void runWorker(int listenSocket, const WorkerSettings &settings, const std::atomic<bool> &stop) {
  while (!stop) {
    // Idle workers look at the stop flag once a second.
    if (!readable(listenSocket, 1, stop)) continue;
    int connection = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue; // another worker took it, or it went away
    serveConnection(connection, settings, stop);
    close(connection);
  }
}
