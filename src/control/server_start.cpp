#include "control/server_start.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/shortcut_files.h"

std::optional<unsigned short> startListening(const ServerLibrary &library, const ControlSettings &s,
                                             const std::filesystem::path &home) {
  // Without its document root the server would answer 404 to everything.
  if (std::error_code error; !std::filesystem::is_directory(s.documentRoot, error)) {
    std::fprintf(stderr,
                 "zumbreld: the document root %s is not a directory; create it, or choose another with "
                 "--docroot DIR or in Server > Options\n",
                 s.documentRoot.c_str());
    return std::nullopt;
  }
  library.setParams(s.port, s.documentRoot.c_str(), s.systemDocumentRoot.c_str(), s.virtualDirectory.c_str(),
                    s.accessList.c_str());
  // A library that cannot be told listens on every interface; every other
  // binds what the settings say.
  if (library.setBindAddress) library.setBindAddress(s.bindAddress.c_str());
  if (library.setMaxBody) library.setMaxBody(s.maxBody);
  bool started = library.startServer() == 0;
  unsigned short port = started ? listeningPortOf(library, s.port) : s.port;
  if (!writeShortcutFiles(home, shortcutHost(s.bindAddress), port, s.virtualDirectory)) reportWriteFailure(home / "*.url");
  if (!started) {
    // The library has said why; the way out is the program's.
    std::fprintf(stderr,
                 "zumbreld: cannot listen on %s port %u; choose another port with --port N (0 takes a free one) "
                 "or in Server > Options\n",
                 s.bindAddress.c_str(), static_cast<unsigned>(s.port));
    return std::nullopt;
  }
  return port;
}

void reportWriteFailure(const std::filesystem::path &file) {
  // Reads errno, so it must be called before anything else can overwrite it.
  std::fprintf(stderr, "zumbreld: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
}
