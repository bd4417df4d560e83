// The request context: one record per HTTP request holding one state record
// per subsystem, created together and destroyed together.
#pragma once

#include <memory>
#include <string>

#include "server/environment.h"

// What the page driver knows about the run of one request.
struct PageRun {
  std::string pageFile;
  std::string programPath;
  bool includeAll = true;
  bool redirect = false;
  bool emptyDocument = false;
  std::string savedFormFile;
};

struct RequestContext {
  int owner = 0; // always 0 for server requests
  std::unique_ptr<Environment> env;
  PageRun page;
};

// Creates the subsystem records in their fixed order.
std::unique_ptr<RequestContext> createContext();
// Releases the subsystem records in their fixed order.
void destroyContext(std::unique_ptr<RequestContext> ctx);
