// korvexd: pages served to a web server over FastCGI by a pool of worker
// processes. The master binds the socket, forks the workers and replaces
// those that die; it runs no page.
//
//   korvexd --docroot DIR [--home HOME] [--listen ADDRESS] [--workers N] [--max-requests N]
//           [--request-timeout S] [--graceful-timeout S] [--slowlog-timeout S] [--slowlog FILE]
//           [--max-body-size MB] [--status HOST:PORT] [--allow LIST] [--trust-remote-user]
//           [--development]
//
// ADDRESS is unix:/path (the default kind: HOME/korvexd.sock) or HOST:PORT.
// The same settings may stand in HOME/korvexd.conf ("workers = 4"); the
// command line wins. TERM lets running requests finish, INT stops at once,
// HUP re-reads the settings and replaces the workers without failing a
// request, USR1 reopens the slow log.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/system_random.h"
#include "korvexd/listen_socket.h"
#include "korvexd/master.h"
#include "korvexd/settings.h"
#include "korvexd/status_endpoint.h"

namespace fs = std::filesystem;

int main(int argc, char **argv) {
  seedRandomFromSystem();
  Given given;
  Options o;
  std::optional<std::string> problem = parseCommandLine(argc, argv, given);
  if (!problem) problem = loadOptions(given, argv[0], o);
  if (problem) {
    std::fprintf(stderr, "%s%s%s", problem->starts_with("korvexd: ") ? "" : "korvexd: ", problem->c_str(),
                 problem->ends_with('\n') ? "" : "\n");
    return 2;
  }
  fs::path odbcIni = fs::path(o.home) / "odbc.ini";
  std::error_code ignored;
  if (!std::getenv("ODBCINI") && fs::is_regular_file(odbcIni, ignored)) setenv("ODBCINI", odbcIni.c_str(), 0);

  if (o.status.starts_with("unix:")) {
    std::fprintf(stderr, "korvexd: --status takes HOST:PORT\n");
    return 1;
  }
  std::string shown, statusShown;
  int listenSocket = listenOn(o.listen, shown, "--listen");
  if (listenSocket < 0) return 1;
  std::unique_ptr<StatusEndpoint> status;
  if (!o.status.empty()) {
    int statusSocket = listenOn(o.status, statusShown, "--status");
    if (statusSocket < 0) return 1;
    status = std::make_unique<StatusEndpoint>(statusSocket);
  }
  std::printf("listening on %s\n", shown.c_str());
  if (status) std::printf("status on %s\n", statusShown.c_str());
  std::fflush(stdout);
  installMasterSignals();
  return Master(given, argv[0], o, listenSocket, std::move(status)).run();
}
