// The one way a request runs, whichever front end it came by: its context
// made, the front end's way to the client put in its environment, the
// request answered and its output flushed, the context released. Whatever
// the request throws ends that request alone: an abort has sent what it
// could; anything else is logged, and a client that has no byte of an
// answer yet gets a clean 500 answer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/environment.h"
#include "debug/request_profile.h"

struct RequestContext;

// What a front end fills in: how bytes reach its client, and what its
// request is.
struct RequestFrontEnd {
  // Names the program in the log: "korvexd: the request URI failed: ...".
  const char *program;
  // Takes bytes of the answer; how many it took, or -1 (errno tells why).
  std::function<long(const char *bytes, size_t length)> send;
  // Takes the end of a static file's answer (see Environment::sendFile);
  // empty: the file is copied through `send`.
  std::function<void(FilePart part)> sendFile{};
  // Fills the rest of the environment and answers the request.
  std::function<void(RequestContext &ctx)> answer;
  // The request as the log names it.
  std::function<std::string()> uri;
  // Told of the request's context while it runs (null once it is gone).
  void (*running)(RequestContext *ctx) = nullptr;
  // Every request profiled, a slow one's profile stored; null: only a
  // debug client's requests are.
  const SlowProfiles *slowProfiles = nullptr;
};

void driveRequest(const RequestFrontEnd &frontEnd);
