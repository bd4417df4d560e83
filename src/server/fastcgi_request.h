// One FastCGI request run as the request handler runs an HTTP one: the
// environment filled from the web server's params (the client's address,
// the head's fields, the body from STDIN), the page named by SCRIPT_FILENAME
// run by the same page driver, the answer as CGI (a Status line, the head's
// fields, the body) in STDOUT records, then END_REQUEST.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "debug/request_profile.h"
#include "server/fastcgi_records.h"

struct RequestContext;

struct FastCgiSite {
  std::string programPath;  // stands for the program: the global korvex.ini is beside it
  std::string documentRoot; // pages run only from inside it (links resolved)
  bool development = false; // development requests and debug files for clients that may debug
  // The web server authenticates its clients: REMOTE_USER names the user.
  // Otherwise it is whatever a client's Authorization header says, and no
  // page or debug decision sees it.
  bool trustRemoteUser = false;
  // Told of the request's context while it runs (null once it is gone), so
  // that a process manager can ask where a page is.
  void (*running)(RequestContext *ctx) = nullptr;
  // Every request profiled, a slow one's profile stored; none: only the
  // requests of debug clients are.
  std::optional<SlowProfiles> slowProfiles{};
};

// Takes records of the answer for the web server: true once they have gone
// out, false (errno telling why) when they cannot, which ends the request.
using RecordWriter = std::function<bool(std::string_view records)>;

// The records of the answer go to `writer` as the page's output is flushed,
// in pieces of about kAnswerPiece bytes, END_REQUEST last: however much a
// page prints, the worker holds one piece. Only pages are run: any other
// file, or one outside the document root, is answered 404. Whatever a
// request throws ends it with an answer the web server can read. False
// when the writer failed: the connection is of no further use.
constexpr std::size_t kAnswerPiece = 64 * 1024;
bool runFastCgiRequest(const FastCgiSite &site, const fcgi::Request &request, const RecordWriter &writer);
