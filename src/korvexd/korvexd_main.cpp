// korvexd: pages served to a web server over FastCGI by a pool of worker
// processes. The master binds the socket, forks the workers and replaces
// those that die; it runs no page.
//
//   korvexd --docroot DIR [--home HOME] [--listen ADDRESS] [--workers N] [--max-requests N]
//           [--request-timeout S] [--graceful-timeout S] [--slowlog-timeout S] [--slowlog FILE]
//           [--profile-slow S]
//           [--max-body-size MB] [--status HOST:PORT] [--allow LIST] [--trust-remote-user]
//           [--development]
//
// ADDRESS is unix:/path (the default kind: HOME/korvexd.sock) or HOST:PORT.
// The same settings may stand in HOME/korvexd.conf ("workers = 4"); the
// command line wins. TERM lets running requests finish, INT stops at once,
// HUP re-reads the settings and replaces the workers without failing a
// request, USR1 reopens the slow log. `korvexd --check ...` reads the
// settings and the site as a start would, says what is wrong and exits 0
// when nothing is.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "core/program_info.h"
#include "core/system_random.h"
#include "korvexd/listen_socket.h"
#include "korvexd/master.h"
#include "korvexd/settings.h"
#include "korvexd/site_check.h"
#include "korvexd/status_endpoint.h"

namespace {

void complain(const std::string &problem) {
  std::fprintf(stderr, "%s%s%s", problem.starts_with("korvexd: ") ? "" : "korvexd: ", problem.c_str(),
               problem.ends_with('\n') ? "" : "\n");
}

// --check: the settings, the site's korvex.ini files and its data sources,
// each fault on a line of its own; 0 when there is none.
int check(const std::optional<std::string> &problem, const Options &o) {
  if (problem) {
    complain(*problem);
    return 1;
  }
  std::vector<std::string> problems = siteProblems(o);
  for (const std::string &p : problems) complain(p);
  if (problems.empty()) std::printf("korvexd: the settings of %s and the site %s are fine\n", o.home.c_str(),
                                    o.docroot.c_str());
  return problems.empty() ? 0 : 1;
}

} // namespace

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
    "  --profile-slow S         profile every request; store the profile of one slower than S\n"
    "                           seconds in korvex-profiles beside the slow log (default: off)\n"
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
  bool checkOnly = false;
  std::vector<char *> arguments;
  for (int i = 0; i < argc; ++i)
    if (i > 0 && std::string_view(argv[i]) == "--check") checkOnly = true;
    else arguments.push_back(argv[i]);
  Given given;
  Options o;
  std::optional<std::string> problem = parseCommandLine(static_cast<int>(arguments.size()), arguments.data(), given);
  if (!problem) problem = loadOptions(given, argv[0], o);
  if (!problem) useHomeOdbcIni(o);
  if (checkOnly) return check(problem, o);
  if (problem) {
    complain(*problem);
    return 2;
  }
  // A worker that finds its data sources unreadable would open some other
  // database without a word: such a site does not start.
  std::vector<std::string> problems = siteProblems(o);
  for (const std::string &p : problems) complain(p);
  if (!problems.empty()) return 1;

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
