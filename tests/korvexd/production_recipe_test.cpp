// The README's way to production, followed as written: its commands are
// taken from the README and run with the system's paths pointed at the
// test's own directory, on a copy of a stock Debian nginx configuration
// (sites-enabled/default included), with korvexd started by the unit's
// ExecStart line. The example site is the site deployed.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "control/child_process.h"
#include "control/control_support.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSource = KORVEX_SOURCE_DIR;

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The command lines of the README's code blocks (indented by four blanks)
// under the heading `heading` up to the next heading or the paragraph
// starting with `end`, comments removed.
std::vector<std::string> readmeCommands(const std::string &heading, const std::string &end) {
  std::ifstream readme(kSource / "README.md");
  std::vector<std::string> commands;
  bool inSection = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("#")) inSection = line == heading;
    if (inSection && line.starts_with(end)) break;
    if (!inSection || !line.starts_with("    ")) continue;
    line = line.substr(4, line.find("   #") == std::string::npos ? std::string::npos : line.find("   #") - 4);
    commands.push_back(line);
  }
  return commands;
}

class ProductionRecipe : public ::testing::Test {
protected:
  TempDirectory work;
  fs::path nginxDirectory = work.path / "nginx", home = work.path / "korvex", site = work.path / "site",
           state = work.path / "state", socket = work.path / "korvexd.sock";
  std::unique_ptr<ChildProcess> korvexd, nginx;
  unsigned short port = freePort();

  // The system's paths of a README line, in the test's directory.
  std::string local(std::string line) const {
    line = replaced(line, "/etc/nginx", nginxDirectory.string());
    line = replaced(line, "/etc/korvex", home.string());
    line = replaced(line, "/srv/korvex/site", site.string());
    line = replaced(line, "/var/lib/korvex", state.string());
    if (line.starts_with("kvxcheck ")) line = (binDirectory() / line).string();
    return line;
  }
  // Runs the README's lines of the production section that set up files:
  // those naming the configuration, the site, nginx and korvexd's state;
  // the system's user, units and services are the test's own.
  void runRecipe() {
    for (const std::string &line : readmeCommands("### Without the package", "**The nginx site.**")) {
      bool files = false;
      for (const char *path : {"/etc/nginx", "/etc/korvex", "/srv/korvex/site", "/var/lib/korvex"})
        files = files || line.find(path) != std::string::npos;
      if (!files || line.starts_with("chown ") || line.starts_with("systemctl ")) continue;
      int status = std::system(("cd '" + kSource.string() + "' && " + local(line)).c_str());
      EXPECT_EQ(status, 0) << "README: " << line;
      // The korvex.ini the README copied names the system's paths too.
      if (fs::exists(home / "korvex.ini")) writeFile(home / "korvex.ini", local(readFile(home / "korvex.ini")));
    }
  }
  // A copy of Debian's /etc/nginx, run from the test's directory on a port
  // of its own.
  void copyStockNginx() {
    fs::copy("/etc/nginx", nginxDirectory, fs::copy_options::recursive);
    std::string conf = readFile(nginxDirectory / "nginx.conf");
    conf = replaced(conf, "/etc/nginx", nginxDirectory.string());
    conf = replaced(conf, "/run/nginx.pid", (nginxDirectory / "nginx.pid").string());
    conf = replaced(conf, "/var/log/nginx", nginxDirectory.string());
    writeFile(nginxDirectory / "nginx.conf", "daemon off;\n" + conf);
  }
  // Every site on the test's port, IPv4 only; the site's root and the
  // socket korvexd listens on, as the README says to set them.
  void pointSites() {
    static const std::regex ipv6(R"(\n\s*listen \[::\]:80[^;]*;)"), ipv4(R"(listen 80\b)");
    for (const fs::directory_entry &entry : fs::directory_iterator(nginxDirectory / "sites-enabled")) {
      std::string text = std::regex_replace(readFile(entry.path()), ipv6, "");
      text = std::regex_replace(text, ipv4, "listen 127.0.0.1:" + std::to_string(port));
      text = replaced(text, "unix:/run/korvexd/korvexd.sock", "unix:" + socket.string());
      writeFile(entry.path(), replaced(text, "/srv/korvex/site", site.string()));
    }
  }
  void startKorvexd() {
    std::string unit = readFile(kSource / "deploy" / "korvexd.service");
    std::smatch exec;
    ASSERT_TRUE(std::regex_search(unit, exec, std::regex("\nExecStart=(\\S+) ([^\n]*)")));
    std::string line = replaced(local(exec[2]), "unix:/run/korvexd/korvexd.sock", "unix:" + socket.string());
    std::istringstream words(line);
    std::vector<std::string> arguments{std::istream_iterator<std::string>(words), {}};
    korvexd = std::make_unique<ChildProcess>((binDirectory() / "korvexd").string(), arguments);
    ASSERT_EQ(korvexd->readLine(), "listening on unix:" + socket.string()) << korvexd->errorText();
    fs::permissions(socket, fs::perms::all); // nginx's workers run as www-data
  }
  void startNginx() {
    nginx = std::make_unique<ChildProcess>("/usr/sbin/nginx",
        std::vector<std::string>{"-c", (nginxDirectory / "nginx.conf").string()});
    waitUntil([&] { return !portIsFree(port); }, std::chrono::seconds(2), std::chrono::milliseconds(20));
    nginx->collect(100);
    ASSERT_FALSE(portIsFree(port)) << nginx->errorText() << readFile(nginxDirectory / "error.log");
  }
  void SetUp() override {
    fs::permissions(work.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::copy(kSource / "examples" / "site", site, fs::copy_options::recursive); // "Copy the site"
    copyStockNginx();
  }
  void TearDown() override {
    for (auto [process, stop] : {std::pair{nginx.get(), SIGQUIT}, std::pair{korvexd.get(), SIGINT}})
      if (process) {
        process->signal(stop);
        process->wait();
      }
  }
  std::string get(const std::string &path) {
    return httpExchange(port, "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
  }
  std::string diagnosis() {
    if (korvexd) korvexd->collect(100);
    return "\nkorvexd: " + (korvexd ? korvexd->errorText() : "") +
           "\nnginx: " + readFile(nginxDirectory / "error.log");
  }
};

// Installed and deployed as the README says, on a host that has only
// nginx's stock site: the site's first page comes from korvexd, every page
// runs with the shipped korvex.ini, and the deploy step passes on the
// example site (whose page broken on purpose is marked as such).
TEST_F(ProductionRecipe, ExampleSiteServedThroughStockDebianNginx) {
  ASSERT_TRUE(fs::exists(nginxDirectory / "sites-enabled" / "default"));
  runRecipe();
  pointSites();
  ASSERT_NO_FATAL_FAILURE(startKorvexd());
  ASSERT_NO_FATAL_FAILURE(startNginx());

  std::string first = get("/");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first << diagnosis();
  EXPECT_NE(first.find("Hello, visitor!"), std::string::npos) << first << diagnosis();
  for (const char *page : {"/index.kvx", "/variables.kvx", "/control.kvx", "/procedures.kvx", "/builtins.kvx"}) {
    std::string answer = get(page);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << page << "\n" << answer << diagnosis();
    EXPECT_NE(answer.find("</html>"), std::string::npos) << page << "\n" << answer << diagnosis();
  }
  // What the README deployed is compiled, into korvexd's state and not
  // beside the sources: no compile redirect on the way.
  EXPECT_TRUE(fs::exists(state / "code" / site.relative_path() / "index.kvc"));
  EXPECT_FALSE(fs::exists(site / "index.kvc"));
  // The page broken on purpose is offline for a visitor; its first message's
  // place goes to korvexd's standard error, the journal under systemd.
  std::string broken = get("/errors/syntax.kvx");
  if (broken.find(" 302 ") != std::string::npos) broken = get("/errors/syntax.kvx?&");
  EXPECT_TRUE(broken.starts_with("HTTP/1.1 503")) << broken << diagnosis();
  korvexd->collect(500);
  EXPECT_NE(korvexd->errorText().find("Syntax errors, the first in " + (site / "errors" / "syntax.kvx").string() +
                                      " 9/28"),
            std::string::npos)
      << diagnosis();
}

} // namespace
