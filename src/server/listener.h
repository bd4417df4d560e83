// The listener: server-wide settings, the listening socket, and the
// connections whose request heads and bodies are arriving (the output that
// outlives its request is in pending_output.h).
#pragma once

#include <cstddef>

#include "korvex/server_api.h"
#include "server/pending_output.h"
#include "server/server_settings.h"

// One set per loaded library, filled by InitServer and SetParams.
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
