// Output a client socket could not take yet, one record per connection, sent
// on write-ready events: the bytes the request wrote, then the end of a
// static file, read as the socket drains. What a connection holds in memory
// is bounded: a request that writes more than kPendingOutputLimit ahead of
// its client waits for the client to take some. A client that takes nothing
// for the idle deadline (ServerSettings::collectTimeout) loses its
// connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "core/environment.h"

constexpr size_t kPendingOutputLimit = 1 << 20;

// Sends to a client socket, queueing what it cannot take at once; returns the
// number of bytes taken or -1 (errno tells why).
long sendToClient(int socket, const char *bytes, size_t length);
// The end of the answer: `part` goes after everything queued.
void sendFileToClient(int socket, FilePart part);

bool hasPendingOutput(int socket);
// The request has ended: what waits goes out on write-ready events.
void sendRestLater(int socket);
// Write-ready: sends the next piece, and closes the connection once all is
// sent or the client has gone.
void continueSending(int socket);

// The connections still writing: how many, the earliest deadline among
// them, closing those past theirs, and the one whose client took nothing
// for the longest (when it is quiet since `before`).
size_t writingConnections();
std::optional<std::chrono::steady_clock::time_point> earliestWritingDeadline();
void closeExpiredWriting();
bool closeQuietestWriting(std::optional<std::chrono::steady_clock::time_point> before);

// Bytes of unsent output for all clients, in memory or still in files.
size_t pendingOutputBytes();
