// A worker of korvexd: takes connections from the shared listening socket
// one at a time and answers their FastCGI requests one at a time.
#pragma once

#include <atomic>

#include "server/fastcgi_request.h"

struct WorkerSettings {
  FastCgiSite site;
  int readTimeoutSeconds = 30; // a web server silent this long inside a request loses its connection
};

// Serves until `stop` is set (checked between requests and while idle).
void runWorker(int listenSocket, const WorkerSettings &settings, const std::atomic<bool> &stop);

// Serves one connection to its end: requests until the web server closes
// it, a request without FCGI_KEEP_CONN is answered, or its bytes break the
// protocol (logged to standard error).
void serveConnection(int connection, const WorkerSettings &settings, const std::atomic<bool> &stop);
