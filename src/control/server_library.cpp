#include "control/server_library.h"

#include <dlfcn.h>

namespace {

std::string cannotLoad(const char *reason) {
  return std::string(kServerLibraryFile) + " cannot be loaded.\nError Code = " + (reason ? reason : "") + "." +
         "\n" + "Check that ODBC and TCP/IP is installed." + "\n" + "Click OK to exit.";
}

std::string missingExport(const char *name) {
  return std::string("dll function ") + name + " not found. Click OK to exit.";
}

// The signature comes from the slot's type and cannot be checked against the library.
template <typename Fn> bool bindExport(void *handle, const char *name, Fn &slot) {
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
  return slot != nullptr;
}

} // namespace

ServerLibrary::~ServerLibrary() {
  if (handle) dlclose(handle);
}

LibraryBinding bindServerLibrary(const std::filesystem::path &directory) {
  LibraryBinding binding;
  std::filesystem::path file = directory / kServerLibraryFile;
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    binding.error = cannotLoad(dlerror());
    return binding;
  }
  auto library = std::make_unique<ServerLibrary>();
  library->handle = handle;
  // The order in which a missing export is reported.
  if (!bindExport(handle, "InitServer", library->initServer)) binding.error = missingExport("InitServer");
  else if (!bindExport(handle, "SetParams", library->setParams)) binding.error = missingExport("SetParams");
  else if (!bindExport(handle, "StartServer", library->startServer)) binding.error = missingExport("StartServer");
  else if (!bindExport(handle, "StopServer", library->stopServer)) binding.error = missingExport("StopServer");
  else if (!bindExport(handle, "CheckForRequest", library->checkForRequest))
    binding.error = missingExport("CheckForRequest");
  if (!binding.error.empty()) return binding;
  bindExport(handle, "ListeningPort", library->listeningPort);
  bindExport(handle, "SetBindAddress", library->setBindAddress);
  bindExport(handle, "SetMaxBody", library->setMaxBody);
  binding.library = std::move(library);
  return binding;
}

// A reported 0 means no known port: configured 8081 then stands.
unsigned short listeningPortOf(const ServerLibrary &library, unsigned short configuredPort) {
  unsigned short port = library.listeningPort ? library.listeningPort() : 0;
  return port != 0 ? port : configuredPort;
}
