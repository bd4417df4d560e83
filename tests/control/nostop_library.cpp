// A server library that lacks StopServer: zumbreld must refuse it.
#include <cstdio>
#include <cstdlib>

#include "korvex/server_api.h"

extern "C" {
KORVEX_EXPORT void *InitServer(KorvexNotifier *notifier, unsigned) { return notifier; }
KORVEX_EXPORT void SetParams(unsigned short, const char *, const char *, const char *, const char *) {}
KORVEX_EXPORT int StartServer(void) { return 0; }
KORVEX_EXPORT int CheckForRequest(const char *, const char *, int, int, int) { return 0; }
}

// Lets a test see the environment the library was loaded into.
__attribute__((constructor)) static void showOdbcIni() {
  if (!getenv("KORVEX_TEST_SHOW_ODBCINI")) return;
  const char *odbcini = getenv("ODBCINI");
  fprintf(stderr, "ODBCINI=%s\n", odbcini ? odbcini : "(unset)");
}
