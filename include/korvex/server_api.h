// The five entry points of libkorvexserver.so, bound by name with dlsym.
//
// Socket events reach the library through a notifier that the control program
// owns: the library asks it to watch a socket, and the program's event loop
// calls CheckForRequest with the event that became ready.
#ifndef KORVEX_SERVER_API_H
#define KORVEX_SERVER_API_H

#ifdef __cplusplus
extern "C" {
#endif

// Events a socket can be watched for; CheckForRequest gets the same numbers.
enum {
  KORVEX_EVENT_NONE = 0,      // stop watching the socket
  KORVEX_EVENT_READ = 1,      // a client socket has bytes to read (or its end)
  KORVEX_EVENT_WRITE = 2,     // a client socket can take more output
  KORVEX_EVENT_ACCEPT = 8,    // the listening socket has a connection waiting
  KORVEX_EVENT_TIMER = 4096,  // the time asked for with setTimer has come (socket -1)
};

typedef struct KorvexNotifier {
  void *self;
  // Watch `socket` for `events` (a KORVEX_EVENT_* value; NONE stops watching).
  // The watch stays until changed: the loop reports the event again while it
  // holds.
  void (*watch)(void *self, int socket, int events);
  // Shows a message of the library to the user; may be null (the library
  // always writes the message to standard error as well).
  void (*messageBox)(void *self, const char *text);
  // Receives one line of the access log (without its line end) when a
  // request has finished; may be null (no access log).
  void (*accessLog)(void *self, const char *line);
  // Asks for one CheckForRequest call with KORVEX_EVENT_TIMER after
  // `milliseconds`, replacing any earlier request; a negative value cancels.
  // May be null: the library then checks its deadlines at other events only.
  void (*setTimer)(void *self, int milliseconds);
} KorvexNotifier;

typedef void *(*InitServerFn)(KorvexNotifier *notifier, unsigned message);
typedef void (*SetParamsFn)(unsigned short port, const char *docroot, const char *sysdocroot,
                            const char *virtualdir, const char *accesslist);
typedef int (*StartServerFn)(void);
typedef int (*StopServerFn)(void);
typedef int (*CheckForRequestFn)(const char *programPath, const char *user, int socket, int event,
                                 int error);
typedef unsigned short (*ListeningPortFn)(void);
typedef int (*SetBindAddressFn)(const char *address);
typedef int (*SetMaxBodyFn)(long long bytes);

#define KORVEX_EXPORT __attribute__((visibility("default")))

KORVEX_EXPORT void *InitServer(KorvexNotifier *notifier, unsigned message);
KORVEX_EXPORT void SetParams(unsigned short port, const char *docroot, const char *sysdocroot,
                             const char *virtualdir, const char *accesslist);
KORVEX_EXPORT int StartServer(void);
KORVEX_EXPORT int StopServer(void);
KORVEX_EXPORT int CheckForRequest(const char *programPath, const char *user, int socket, int event,
                                  int error);

// The port the listener is bound to (differs from the configured one after
// port 0); 0 while not listening.
KORVEX_EXPORT unsigned short ListeningPort(void);

// The local address the next StartServer binds: an IPv4 address in dotted
// text, "0.0.0.0" for every interface. Until it is called, the loopback
// address 127.0.0.1. Returns 0, or 1 for a text that is no such address (the
// setting is then unchanged).
KORVEX_EXPORT int SetBindAddress(const char *address);

// The largest request body the server takes, in bytes: a POST or PUT that
// announces more is answered 413 without reading it. Until it is called,
// 100 MB. Returns 0, or 1 for a negative size (the setting is unchanged).
KORVEX_EXPORT int SetMaxBody(long long bytes);

#ifdef __cplusplus
}
#endif

#endif
