// nginx running the site file of deploy/, its paths pointed at a test's own
// directory: pages to korvexd's socket, everything else from the site.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "control/child_process.h"

struct DeployedNginx {
  std::unique_ptr<ChildProcess> process; // none when it did not start
  unsigned short port = 0;
};

// Starts nginx with its files in `directory`, serving `site` on a free port
// of 127.0.0.1 and sending pages to the unix socket `korvexd`; waits until it
// listens. `pageDirectives` go into the site's location of pages.
DeployedNginx startDeployedNginx(const std::filesystem::path &directory, const std::filesystem::path &site,
                                 const std::filesystem::path &korvexd, const std::string &pageDirectives = "");
// Stops it as nginx stops gracefully.
void stopDeployedNginx(DeployedNginx &nginx);
