/*
 * Finds out whether a driver's setup library exports ConfigDSN, in its narrow or wide form, by
 * loading it and looking the symbol up.
 */
#include "dsninstall/driver_setup.h"

#include <dlfcn.h>
#include <sql.h>

#include <vector>

namespace {

// unixODBC keeps drivers and setup libraries in "odbc" beside its own
// libraries; the driver manager's location tells where that is.
std::string moduleDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&SQLAllocEnv), &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::string library(info.dli_fname);
  size_t slash = library.rfind('/');
  return slash == std::string::npos ? std::string() : library.substr(0, slash + 1) + "odbc/";
}

std::vector<std::string> candidatePaths(const std::string &setupLibrary) {
  // A name with a slash is taken as a path; a bare one is tried in the driver directory first,
  // then through dlopen's own search.
  if (setupLibrary.find('/') != std::string::npos)
    return {setupLibrary};
  std::string directory = moduleDirectory();
  if (directory.empty())
    return {setupLibrary};
  return {directory + setupLibrary, setupLibrary};
}

} // namespace

bool hasConfigDsn(const std::string &setupLibrary) {
  if (setupLibrary.empty())
    return false;
  for (const std::string &path : candidatePaths(setupLibrary)) {
    void *library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
      continue;
    bool found = dlsym(library, "ConfigDSN") != nullptr || dlsym(library, "ConfigDSNW") != nullptr;
    dlclose(library);
    // The first candidate that loads decides, even when it lacks the function.
    return found;
  }
  return false;
}
