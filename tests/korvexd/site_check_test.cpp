// What korvexd checks of a site before it serves it, as a start and
// `korvexd --check` see it: the settings, the korvex.ini files, and the
// data sources they name through the odbc.ini the workers read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/child_process.h"
#include "control/control_support.h"

namespace fs = std::filesystem;

namespace {

// A site of its own: HOME with korvex.ini and odbc.ini, a document root, a
// driver registry of the test's (ODBCSYSINI).
struct Site {
  TempDirectory work;
  fs::path home = work.path / "home", docroot = work.path / "site", drivers = work.path / "drivers";
  Site() {
    fs::create_directories(docroot);
    fs::create_directories(home);
    fs::create_directories(drivers);
    fs::permissions(work.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    writeFile(drivers / "odbcinst.ini", "[SQLite3]\nDriver=libsqlite3odbc.so\n[PostgreSQL ANSI]\nDriver=psqlodbca.so\n");
    writeFile(docroot / "index.kvx", "hello");
  }
  std::vector<std::string> arguments(std::vector<std::string> more = {}) const {
    std::vector<std::string> a{"--home", home.string(), "--docroot", docroot.string(), "--listen",
                               "unix:" + (work.path / "k.sock").string()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // korvexd with these arguments, as root or through setpriv as `user`.
  std::unique_ptr<ChildProcess> run(const std::vector<std::string> &more, const std::string &user = "") const {
    std::map<std::string, std::optional<std::string>> environment{
        {"ODBCINI", std::nullopt}, {"ODBCSYSINI", drivers.string()}, {"ODBCINSTINI", std::nullopt}};
    std::string korvexd = (binDirectory() / "korvexd").string();
    if (user.empty()) return std::make_unique<ChildProcess>(korvexd, arguments(more), environment);
    std::vector<std::string> a{"--reuid=" + user, "--regid=nogroup", "--clear-groups", korvexd};
    for (const std::string &s : arguments(more)) a.push_back(s);
    return std::make_unique<ChildProcess>("/usr/bin/setpriv", a, environment);
  }
};

// --check says what is wrong, one fault a line, and exits 1; 0 with a line
// saying so when nothing is.
TEST(KorvexdCheck, SaysWhatIsWrongWithASite) {
  struct Case {
    const char *what;
    std::string conf, korvexIni, odbcIni, localIni; // localIni: docroot/shop/korvex.ini
    std::string says;                               // empty: fine
  };
  Site s;
  const std::string odbc = (s.home / "odbc.ini").string();
  const std::string db = (s.home / "guests.db").string();
  const Case cases[] = {
      {"no data source", "", "secure=off\n", "", "", ""},
      {"a SQLite file to be made", "", "datasource=guests\n", "[guests]\nDriver=SQLite3\nDatabase=" + db + "\n", "",
       ""},
      {"a wrong setting", "workers = many\n", "", "", "",
       (s.home / "korvexd.conf").string() + ":1: workers many is not a number from 1 to 256"},
      {"a wrong korvex.ini", "", "datasourc=guests\n", "", "",
       (s.home / "korvex.ini").string() + ": Unknown configuration option"},
      {"an unlisted data source", "", "datasource=guests\n", "", "",
       "data source guests is in neither " + odbc + " nor " + (s.drivers / "odbc.ini").string()},
      {"no Driver", "", "datasource=guests\n", "[guests]\nDatabase=" + db + "\n", "",
       "data source guests in " + odbc + " names no Driver"},
      {"an unknown driver", "", "datasource=guests\n", "[guests]\nDriver=SQLite9\nDatabase=" + db + "\n", "",
       "names the driver SQLite9, which " + (s.drivers / "odbcinst.ini").string() + " does not list"},
      {"SQLite without Database", "", "datasource=guests\n", "[guests]\nDriver=SQLite3\n", "",
       "data source guests in " + odbc + " names no Database"},
      {"SQLite in a missing directory", "", "datasource=guests\n",
       "[guests]\nDriver=SQLite3\nDatabase=" + s.work.path.string() + "/gone/g.db\n", "",
       "cannot create it in " + s.work.path.string() + "/gone"},
      {"a page directory's own", "", "", "", "datasource=shop\n", "data source shop is in neither"},
      {"sessions through ODBC", "", "sessionstore=odbc\n", "", "sessiondsn=sessions\n",
       "data source sessions is in neither"},
  };
  for (const Case &c : cases) {
    writeFile(s.home / "korvexd.conf", c.conf);
    writeFile(s.home / "korvex.ini", c.korvexIni);
    fs::remove(s.home / "odbc.ini");
    if (!c.odbcIni.empty()) writeFile(s.home / "odbc.ini", c.odbcIni);
    fs::remove_all(s.docroot / "shop");
    if (!c.localIni.empty()) writeFile(s.docroot / "shop" / "korvex.ini", c.localIni);
    std::unique_ptr<ChildProcess> check = s.run({"--check"});
    int status = check->wait();
    if (c.says.empty()) {
      EXPECT_EQ(status, 0) << c.what << ": " << check->errorText();
      EXPECT_NE(check->outputText().find("are fine"), std::string::npos) << c.what << ": " << check->outputText();
    } else {
      EXPECT_EQ(status, 1) << c.what << ": " << check->errorText();
      EXPECT_NE(check->errorText().find(c.says), std::string::npos) << c.what << ": " << check->errorText();
    }
    EXPECT_FALSE(fs::exists(s.work.path / "k.sock")) << c.what << ": --check listens on nothing";
  }
}

// A root-owned odbc.ini the workers' user cannot read, or cannot write:
// korvexd refuses to start, naming the file and the user, rather than let
// the driver open some other database; --check says the same.
TEST(KorvexdCheck, AnOdbcIniTheUserCannotReadStopsTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run korvexd as another user";
  Site s;
  writeFile(s.home / "korvex.ini", "datasource=guests\n");
  writeFile(s.home / "odbc.ini", "[guests]\nDriver=SQLite3\nDatabase=" + (s.work.path / "guests.db").string() + "\n");
  fs::permissions(s.work.path, fs::perms::all); // nobody may create the database beside it
  fs::permissions(s.home / "odbc.ini", fs::perms::owner_read | fs::perms::owner_write);
  const std::string says =
      "korvexd: data source guests: cannot read " + (s.home / "odbc.ini").string() + " as user nobody: Permission denied\n";
  for (bool check : {false, true}) {
    std::unique_ptr<ChildProcess> korvexd = s.run(check ? std::vector<std::string>{"--check"} : std::vector<std::string>{}, "nobody");
    EXPECT_EQ(korvexd->wait(), 1) << korvexd->outputText() << korvexd->errorText();
    EXPECT_NE(korvexd->errorText().find(says), std::string::npos) << korvexd->errorText();
    EXPECT_EQ(korvexd->outputText().find("listening"), std::string::npos) << korvexd->outputText();
  }
  // Readable but not writable: the drivers' installer library skips it,
  // and SQLite would open an empty database of its own.
  fs::permissions(s.home / "odbc.ini", fs::perms::others_read, fs::perm_options::add);
  std::unique_ptr<ChildProcess> readOnly = s.run({}, "nobody");
  EXPECT_EQ(readOnly->wait(), 1) << readOnly->errorText();
  EXPECT_NE(readOnly->errorText().find((s.home / "odbc.ini").string() + " is not writable by user nobody"),
            std::string::npos)
      << readOnly->errorText();
  // The workers' own, the same site starts.
  ASSERT_EQ(chown((s.home / "odbc.ini").c_str(), 65534, static_cast<gid_t>(-1)), 0);
  std::unique_ptr<ChildProcess> korvexd = s.run({"--workers", "1"}, "nobody");
  EXPECT_EQ(korvexd->readLine(), "listening on unix:" + (s.work.path / "k.sock").string()) << korvexd->errorText();
}

} // namespace
