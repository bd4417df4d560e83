// Apache 2.4 running the site file of deploy/ in a configuration of its
// own (ServerRoot, modules, logs in a test's directory): pages to korvexd
// through mod_proxy_fcgi, everything else from the site.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "control/child_process.h"

struct DeployedApache {
  std::unique_ptr<ChildProcess> process; // none when it did not start
  unsigned short port = 0;
};

// Starts Apache in one process (-X) with its files in `directory`, serving
// `site` on a free port of 127.0.0.1 and sending pages to `handler` (the
// site file's "proxy:unix:...|fcgi://localhost" or "proxy:fcgi://HOST:PORT");
// waits until it listens.
DeployedApache startDeployedApache(const std::filesystem::path &directory, const std::filesystem::path &site,
                                   const std::string &handler);
void stopDeployedApache(DeployedApache &apache);
