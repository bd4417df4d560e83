// One accepted connection while its request head and body arrive. The
// listener feeds it whatever the socket delivers on each read-ready event;
// the request runs once both are complete.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/collected_body.h"

constexpr size_t kHeadBufferSize = 10000;

enum class Stage { Head, Body, Ready };

struct Connection {
  using Clock = std::chrono::steady_clock;

  int socket = -1;
  sockaddr_in address{};
  Clock::time_point acceptedAt;   // the head must be complete in time from here
  Clock::time_point lastActivity; // a body must keep arriving from here
  // The head and whatever part of the body came with it; one byte more for a
  // terminating zero.
  std::unique_ptr<char[]> head{new char[kHeadBufferSize + 1]};
  size_t held = 0;
  int headState = 0; // the recogniser's state after the bytes held
  Stage stage = Stage::Head;
  long long bodyMissing = 0; // announced body bytes still to come
  // The body's rate: since windowStart, windowBytes have come.
  Clock::time_point windowStart;
  size_t windowBytes = 0;
  std::string method, urlPath; // of a complete head, for the access log
  CollectedBody body;
};

// What becomes of the body of a complete head: whether the request reads it
// at all (unset: it does), the size its rate is counted in, and where a body
// too large for memory goes.
struct BodyRules {
  std::function<bool(const Connection &c)> readsBody;
  size_t rateBytes;
  size_t memoryLimit;
  std::string spillDirectory;
};

// The client's address as dotted text; empty when it is not IPv4.
std::string dottedAddress(const Connection &c);

enum class Collected {
  More,        // wait for further bytes
  Ready,       // the request can run (a body that could not be stored says so)
  HeadTooLong, // the buffer is full and the head has not ended
};

// Takes the next bytes the client sent.
Collected collectBytes(Connection &c, const char *bytes, size_t length, const BodyRules &rules);

// True once the head has ended; when the client stops sending after that,
// the request runs with the part of the body that came.
bool headComplete(const Connection &c);
