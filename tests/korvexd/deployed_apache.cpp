#include "korvexd/deployed_apache.h"

#include <signal.h>

#include <chrono>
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

constexpr char kModules[] = "/usr/lib/apache2/modules/";

} // namespace

DeployedApache startDeployedApache(const fs::path &directory, const fs::path &site, const std::string &handler) {
  DeployedApache apache;
  apache.port = freePort();
  std::string address = "127.0.0.1:" + std::to_string(apache.port);
  std::string siteFile = readFile(fs::path(KORVEX_SOURCE_DIR) / "deploy" / "apache-korvex.conf");
  siteFile = replaced(siteFile, "proxy:unix:/run/korvexd/korvexd.sock|fcgi://localhost", handler);
  siteFile = replaced(siteFile, "/srv/korvex/site", site.string());
  siteFile = replaced(siteFile, "*:80", address);
  writeFile(directory / "site.conf", siteFile);
  // Started as root, Apache serves as www-data, as Debian's does.
  std::string d = directory.string();
  std::ostringstream conf;
  conf << "ServerRoot " << d << "\nServerName localhost\nListen " << address << "\nPidFile " << d
       << "/httpd.pid\nDefaultRuntimeDir " << d << "\nMutex file:" << d << " default\nErrorLog " << d
       << "/error.log\nLogLevel warn\nUser www-data\nGroup www-data\nTypesConfig /etc/mime.types\n";
  for (const char *module : {"mpm_event", "authz_core", "dir", "mime", "proxy", "proxy_fcgi"})
    conf << "LoadModule " << module << "_module " << kModules << "mod_" << module << ".so\n";
  conf << "Include " << d << "/site.conf\n";
  writeFile(directory / "httpd.conf", conf.str());
  apache.process =
      std::make_unique<ChildProcess>("/usr/sbin/apache2", std::vector<std::string>{"-X", "-f", d + "/httpd.conf"});
  waitUntil([&] { return !portIsFree(apache.port); }, std::chrono::seconds(2), std::chrono::milliseconds(20));
  return apache;
}

void stopDeployedApache(DeployedApache &apache) {
  if (!apache.process) return;
  apache.process->signal(SIGTERM);
  apache.process->wait();
  apache.process.reset();
}
