// The listener's settings: one set per loaded library, filled by InitServer
// and SetParams. The request handler gets them as arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>

#include "korvex/server_api.h"

struct RequestContext;

struct ServerSettings {
  KorvexNotifier *notifier = nullptr;
  unsigned message = 0;
  unsigned short port = 0;
  std::string documentRoot;       // at most 255 characters
  std::string systemDocumentRoot; // at most 255 characters
  std::string virtualDirectory;   // at most 255 characters
  std::string accessList;
  // The local address the listener binds, in network byte order: loopback
  // unless the program opens it wider on purpose.
  in_addr_t bindAddress = htonl(INADDR_LOOPBACK);
  int listenSocket = -1;
  unsigned short boundPort = 0;

  // Connections whose request is still arriving. A head must be complete
  // this long after the accept, and a body must not pause longer. A client
  // that takes none of its answer for this long is closed as well.
  std::chrono::milliseconds collectTimeout{30000};
  // A body must keep coming at a rate: each bodyRateBytes of it within
  // bodyRateWindow of the ones before (the first within that time of the
  // head), about 800 bytes a second. A byte every few seconds would hold a
  // connection and its spill file for as long as the body is long.
  std::chrono::milliseconds bodyRateWindow{10000};
  size_t bodyRateBytes = 8 * 1024;
  // A POST or PUT announcing more than this is answered 413 unread.
  long long maxBody = 100LL * 1024 * 1024;
  // At this many, accepting one more closes the one quiet longest.
  size_t connectionLimit = 500;
  // Bodies larger than this wait in a file in spillDirectory (empty: the
  // system temporary directory).
  size_t bodyMemoryLimit = 64 * 1024;
  std::string spillDirectory;
  // Told of a request's context while it runs (null once it is gone).
  void (*running)(RequestContext *ctx) = nullptr;
};
