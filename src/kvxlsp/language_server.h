// kvx-lsp's protocol side: the requests and notifications of the Language
// Server Protocol it answers, over the messages of lsp_framing.h.
#pragma once

#include <iosfwd>
#include <string>

struct ServerOptions {
  std::string home; // the directory of the global korvex.ini, as for kvxcheck
};

// Serves one client until its "exit" or the end of the input. The exit
// status: 0 when the client shut the server down first, 1 otherwise.
int runLanguageServer(std::istream &in, std::ostream &out, const ServerOptions &options);
