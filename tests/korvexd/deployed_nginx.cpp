#include "korvexd/deployed_nginx.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "control/control_support.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

} // namespace

DeployedNginx startDeployedNginx(const fs::path &directory, const fs::path &site, const fs::path &korvexd,
                                 const std::string &pageDirectives) {
  DeployedNginx nginx;
  nginx.port = freePort();
  std::ifstream deployed(fs::path(KORVEX_SOURCE_DIR) / "deploy" / "nginx-korvex.conf");
  std::stringstream text;
  text << deployed.rdbuf();
  std::string siteFile = replaced(text.str(), "unix:/run/korvexd/korvexd.sock", "unix:" + korvexd.string());
  siteFile = replaced(siteFile, "/srv/korvex/site", site.string());
  siteFile = replaced(siteFile, "listen 80;", "listen 127.0.0.1:" + std::to_string(nginx.port) + ";");
  if (!pageDirectives.empty())
    siteFile = replaced(siteFile, "fastcgi_pass korvexd;", pageDirectives + "\n        fastcgi_pass korvexd;");
  writeFile(directory / "site.conf", siteFile);
  fs::copy_file("/etc/nginx/fastcgi.conf", directory / "fastcgi.conf", fs::copy_options::overwrite_existing);
  std::string n = directory.string();
  writeFile(directory / "nginx.conf", "worker_processes 1;\ndaemon off;\npid " + n + "/nginx.pid;\nerror_log " + n +
                                          "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                          "  client_body_temp_path " + n + "/body;\n  fastcgi_temp_path " + n +
                                          "/fastcgi;\n  include site.conf;\n}\n");
  nginx.process =
      std::make_unique<ChildProcess>("/usr/sbin/nginx", std::vector<std::string>{"-c", n + "/nginx.conf", "-p", n});
  waitUntil([&] { return !portIsFree(nginx.port); }, std::chrono::seconds(2), std::chrono::milliseconds(20));
  return nginx;
}

void stopDeployedNginx(DeployedNginx &nginx) {
  if (!nginx.process) return;
  nginx.process->signal(SIGQUIT);
  nginx.process->wait();
  nginx.process.reset();
}
