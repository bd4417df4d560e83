// The library's entry points. No exception may leave them: they are called
// through dlsym from the control program.
#include "core/pool.h"
#include "core/system_random.h"
#include "korvex/server_api.h"
#include "server/listener.h"

extern "C" {

void *InitServer(KorvexNotifier *notifier, unsigned message) {
  // Every request frees what it allocated: without this the heap would be
  // given back to the system and taken again on each one, a fifth of a
  // session page's time.
  keepPoolMemoryBetweenRequests();
  seedRandomFromSystem();
  return initServer(notifier, message);
}

void SetParams(unsigned short port, const char *docroot, const char *sysdocroot, const char *virtualdir,
               const char *accesslist) {
  try {
    setParams(port, docroot, sysdocroot, virtualdir, accesslist);
  } catch (...) {
  }
}

int StartServer(void) {
  try {
    return startServer();
  } catch (...) {
    return 1;
  }
}

int StopServer(void) {
  try {
    return stopServer();
  } catch (...) {
    return 1;
  }
}

int CheckForRequest(const char *programPath, const char *user, int socket, int event, int error) {
  try {
    return checkForRequest(programPath, user, socket, event);
  } catch (...) {
    return 1;
  }
}

unsigned short ListeningPort(void) { return serverSettings().boundPort; }

int SetBindAddress(const char *address) {
  try {
    return setBindAddress(address) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

int SetMaxBody(long long bytes) {
  try {
    return setMaxBody(bytes) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}
}
