// A server library that lacks StopServer: zumbreld must refuse it.
#include "korvex/server_api.h"

extern "C" {
KORVEX_EXPORT void *InitServer(KorvexNotifier *notifier, unsigned) { return notifier; }
KORVEX_EXPORT void SetParams(unsigned short, const char *, const char *, const char *, const char *) {}
KORVEX_EXPORT int StartServer(void) { return 0; }
KORVEX_EXPORT int CheckForRequest(const char *, const char *, int, int, int) { return 0; }
}
