// The listener: server-wide settings, the listening socket, and the
// connections whose request heads and bodies are arriving (the output that
// outlives its request is in pending_output.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>

#include "korvex/server_api.h"
#include "server/pending_output.h"

// One set per loaded library, filled by InitServer and SetParams.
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
};

ServerSettings &serverSettings();

void *initServer(KorvexNotifier *notifier, unsigned message);
void setParams(unsigned short port, const char *docroot, const char *sysdocroot, const char *virtualdir,
               const char *accesslist);
// False for a text that is not an IPv4 address in dotted form.
bool setBindAddress(const char *address);
// False for a negative size.
bool setMaxBody(long long bytes);
int startServer();
int stopServer();
int checkForRequest(const char *programPath, const char *user, int socket, int event);

// Asks the event loop to watch a socket for an event (KORVEX_EVENT_NONE: no
// longer).
void watchSocket(int socket, int events);
// Shuts the write side, drains what the client still sends, then closes.
void closeClient(int socket);

// The library's message box: standard error, and the notifier's dialog when
// the control program registered one.
void messageBox(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Connections whose request is still arriving (for tests and benchmarks).
size_t collectingConnections();
