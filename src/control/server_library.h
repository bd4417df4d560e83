// Binding libkorvexserver.so: loaded with dlopen from the program's own
// directory, its exports looked up by name in a fixed order.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "korvex/server_api.h"

constexpr char kServerLibraryFile[] = "libkorvexserver.so";

struct ServerLibrary {
  void *handle = nullptr;
  InitServerFn initServer = nullptr;
  SetParamsFn setParams = nullptr;
  StartServerFn startServer = nullptr;
  StopServerFn stopServer = nullptr;
  CheckForRequestFn checkForRequest = nullptr;
  ListeningPortFn listeningPort = nullptr;   // optional: null when the library lacks it
  SetBindAddressFn setBindAddress = nullptr; // optional as well
  SetMaxBodyFn setMaxBody = nullptr;         // optional as well

  ServerLibrary() = default;
  ServerLibrary(const ServerLibrary &) = delete;
  ServerLibrary &operator=(const ServerLibrary &) = delete;
  ~ServerLibrary();
};

// Either the bound library, or the text to show before the program ends.
struct LibraryBinding {
  std::unique_ptr<ServerLibrary> library;
  std::string error;
};

LibraryBinding bindServerLibrary(const std::filesystem::path &directory);

// The port the library listens on: the real one when the library can tell,
// else the one it was given.
unsigned short listeningPortOf(const ServerLibrary &library, unsigned short configuredPort);
