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

#include "core/program_info.h"
#include "core/system_random.h"
#include "korvexd/listen_socket.h"
#include "korvexd/master.h"
#include "korvexd/settings.h"
#include "korvexd/status_endpoint.h"

namespace fs = std::filesystem;

namespace {

constexpr char kHelp[] =
    "usage: korvexd --docroot DIR [options]: pages over FastCGI from a pool of workers\n"
    "Settings come from the command line, or as `name = value` lines from HOME/korvexd.conf.\n"
    "  --home HOME              korvex.ini, odbc.ini, korvexd.conf (default: the program's directory)\n"
    "  --docroot DIR            pages run only from inside it (required)\n"
    "  --listen ADDRESS         unix:/path or HOST:PORT (default: unix:HOME/korvexd.sock)\n"
    "  --allow LIST             web servers that may connect over TCP, status clients (default: 127.0.0.1)\n"
    "  --workers N              worker processes (default: one per processor)\n"
    "  --max-requests N         recycle a worker after about N requests (default: never)\n"
    "  --request-timeout S      end a worker whose request runs longer (default: 60)\n"
    "  --slowlog-timeout S      log the calls of a request running longer (default: off)\n"
    "  --slowlog FILE           the slow log (default: HOME/korvexd-slow.log)\n"
    "  --graceful-timeout S     how long TERM and HUP wait for running requests (default: 30)\n"
    "  --max-body-size MB       a longer body is answered 413 (default: 100)\n"
    "  --status HOST:PORT       the status endpoint (default: none)\n"
    "  --trust-remote-user      the web server authenticates: REMOTE_USER counts (default: off)\n"
    "  --development            development views for clients that may debug (default: off)\n"
    "  --help, --version\n";

} // namespace

int main(int argc, char **argv) {
  if (answeredHelpOrVersion(argc, argv, "korvexd", kHelp)) return 0;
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
