// zumbreld.ini, the shortcut files and the command line.
#include <gtest/gtest.h>

#include "control/command_line.h"
#include "control/control_settings.h"
#include "control/ini_file.h"
#include "control/shortcut_files.h"
#include "control_support.h"

namespace fs = std::filesystem;

namespace {

// The directory is gone when this returns; what the tests use is the copy of the lines held in the
// IniFile.
IniFile iniOf(const std::string &text) {
  TempDirectory directory;
  writeFile(directory.path / "f.ini", text);
  return loadIniFile(directory.path / "f.ini");
}

TEST(IniFile, ReadsSectionsAndKeysWithoutRegardToCase) {
  // The text mixes awkward input: CRLF line ends, a key before any section, a commented-out key,
  // spaces around name and value, and a value that itself holds an equals sign.
  IniFile ini = iniOf("top=ignored\r\n[Common]\r\n; SERVERPORT=1\r\n  ServerPort = 8080 \r\nDOCROOT=/a=b\r\n"
                      "[other]\r\nSERVERPORT=9\r\nempty=\r\n");
  // A key that is present but empty gives "", a missing one nullopt. `top` stands before the first
  // section and so belongs to none, and a commented line is not a key even when asked for by its
  // full text.
  struct Case {
    const char *section, *key;
    std::optional<std::string> value;
  } cases[] = {
      {"common", "SERVERPORT", "8080"}, {"COMMON", "docroot", "/a=b"}, {"other", "SERVERPORT", "9"},
      {"other", "empty", ""},           {"common", "top", std::nullopt}, {"missing", "x", std::nullopt},
      {"common", "; SERVERPORT", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(iniValue(ini, c.section, c.key), c.value) << c.section << "/" << c.key;
  // The last argument is the fallback, used when the text is no number: /a=b gives 1 and an empty
  // value gives 7.
  EXPECT_EQ(iniInteger(ini, "common", "SERVERPORT", 1), 8080);
  EXPECT_EQ(iniInteger(ini, "common", "DOCROOT", 1), 1);
  EXPECT_EQ(iniInteger(ini, "other", "empty", 7), 7);
}

TEST(IniFile, WritingAKeyKeepsTheRestOfTheFile) {
  IniFile ini = iniOf("# note\n[common]\nuser=a\n\n[websites]\nDOCROOTS=0\n");
  setIniValue(ini, "COMMON", "USER", "b");          // replaced where it stands, spelt as it was
  setIniValue(ini, "common", "DOCROOT", "/srv");    // appended before the blank line
  setIniValue(ini, "new", "KEY", "1");              // a new section at the end
  setIniValue(ini, "common", "ACCESS", "x\r\nEVIL=1"); // no line breaks get in
  // Comparing all lines in order also shows that untouched ones keep their place. ACCESS follows
  // DOCROOT because each new key goes in ahead of the blank line. The value with a line break ends
  // up as one line, so it cannot add a key EVIL.
  std::vector<std::string> expected = {"# note",       "[common]",   "user=b",     "DOCROOT=/srv", "ACCESS=xEVIL=1",
                                       "",             "[websites]", "DOCROOTS=0", "[new]",        "KEY=1"};
  EXPECT_EQ(ini.lines, expected);
}

TEST(IniFile, SaveReplacesTheFileWholeAndReportsFailure) {
  TempDirectory directory;
  fs::path file = directory.path / "s.ini";
  writeFile(file, "[a]\nx=1\nold line\n");
  IniFile ini = loadIniFile(file);
  setIniValue(ini, "a", "x", "2");
  ASSERT_TRUE(saveIniFile(file, ini));
  EXPECT_EQ(readFile(file), "[a]\nx=2\nold line\n");
  for (const auto &entry : fs::directory_iterator(directory.path))
    EXPECT_FALSE(entry.path().filename().string().starts_with("s.ini.new")) << entry.path();
  EXPECT_FALSE(saveIniFile(directory.path / "no/such/dir/s.ini", ini));
}

TEST(ControlSettings, MissingFileGivesTheDefaults) {
  TempDirectory home;
  SettingsRead read = readCommonSettings(home.path);
  EXPECT_EQ(read.settings.port, 81);
  EXPECT_EQ(read.settings.documentRoot, (home.path / "htdocs").string());
  EXPECT_EQ(read.settings.systemDocumentRoot, (home.path / "htdocs").string());
  EXPECT_EQ(read.settings.virtualDirectory, "/korvex2.0");
  EXPECT_EQ(read.settings.accessList, "*");
  EXPECT_EQ(read.settings.user, "");
  EXPECT_EQ(read.settings.bindAddress, "127.0.0.1");
  EXPECT_TRUE(read.problems.empty());
}

TEST(ControlSettings, BindOpensTheListenerWiderOnlyWithAnAddress) {
  struct Case {
    const char *written, *used;
    bool problem;
  } cases[] = {{"0.0.0.0", "0.0.0.0", false}, {"192.0.2.7", "192.0.2.7", false},
               {"everywhere", "127.0.0.1", true}, {"", "127.0.0.1", true}};
  for (const Case &c : cases) {
    TempDirectory home;
    writeFile(home.path / "zumbreld.ini", std::string("[common]\nBIND=") + c.written + "\n");
    SettingsRead read = readCommonSettings(home.path);
    EXPECT_EQ(read.settings.bindAddress, c.used) << c.written;
    EXPECT_EQ(read.problems.size(), c.problem ? 1u : 0u) << c.written;
  }
}

TEST(ControlSettings, MaxbodyIsANumberOfBytes) {
  struct Case {
    const char *written;
    long long used;
    bool problem;
  } cases[] = {{"1000", 1000, false}, {"0", 0, false},          {"1e6", 104857600, true},
               {"-1", 104857600, true}, {"lots", 104857600, true}};
  for (const Case &c : cases) {
    TempDirectory home;
    writeFile(home.path / "zumbreld.ini", std::string("[common]\nMAXBODY=") + c.written + "\n");
    SettingsRead read = readCommonSettings(home.path);
    EXPECT_EQ(read.settings.maxBody, c.used) << c.written;
    EXPECT_EQ(read.problems.size(), c.problem ? 1u : 0u) << c.written;
  }
  TempDirectory none;
  EXPECT_EQ(readCommonSettings(none.path).settings.maxBody, 100LL * 1024 * 1024);
}

TEST(ControlSettings, UnusablePortFallsBackToTheDefaultAndSaysSo) {
  // Above the range, below it, not a number, and a number with something after it. For 81.5 the
  // port alone proves little, since cutting it to 81 gives the default as well; the reported
  // problem shows that it was refused.
  for (const char *value : {"70000", "-1", "eighty", "81.5"}) {
    TempDirectory home;
    writeFile(home.path / "zumbreld.ini", std::string("[common]\nSERVERPORT=") + value + "\n");
    SettingsRead read = readCommonSettings(home.path);
    EXPECT_EQ(read.settings.port, 81) << value;
    ASSERT_EQ(read.problems.size(), 1u) << value;
    EXPECT_NE(read.problems[0].find(value), std::string::npos);
  }
}

TEST(ControlSettings, CommonKeysRoundTrip) {
  TempDirectory home;
  // The values stand in the order port, document root, system document root, virtual directory,
  // access list, user.
  ControlSettings written{8081, "/srv/site", "/srv/sys", "/kv", "127.0.0.1;10.0.0.2", "dev"};
  ASSERT_TRUE(writeCommonSettings(home.path, written));
  // Writes another section of the settings between the write and the read, so the checks also show
  // that it leaves the common keys alone.
  ASSERT_TRUE(writeWebsites(home.path, {"/srv/site"}));
  SettingsRead read = readCommonSettings(home.path);
  EXPECT_EQ(read.settings.port, written.port);
  EXPECT_EQ(read.settings.documentRoot, written.documentRoot);
  EXPECT_EQ(read.settings.systemDocumentRoot, written.systemDocumentRoot);
  EXPECT_EQ(read.settings.virtualDirectory, written.virtualDirectory);
  EXPECT_EQ(read.settings.accessList, written.accessList);
  EXPECT_EQ(read.settings.user, written.user);
}

TEST(ControlSettings, WebsitesListWithMissingEntriesAndDamagedCounts) {
  TempDirectory home;
  // The count says 3 but DOCROOT2 is missing, so its place is filled with the fallback /current
  // and the later entry keeps its position. ../b/ is resolved against home and loses its trailing
  // slash.
  writeFile(home.path / "zumbreld.ini", "[websites]\nDOCROOTS=3\nDOCROOT1=/a\nDOCROOT3=../b/\n");
  std::vector<std::string> expected = {"/a", "/current", (home.path.parent_path() / "b").string()};
  EXPECT_EQ(readWebsites(home.path, "/current"), expected);

  // A negative count gives an empty list, even with DOCROOT1 present.
  writeFile(home.path / "zumbreld.ini", "[websites]\nDOCROOTS=-4\nDOCROOT1=/a\n");
  EXPECT_TRUE(readWebsites(home.path, "/current").empty());
  // A damaged count must not make the list grow to two billion entries, nearly all of them the
  // fallback; at most 1000 may come back.
  writeFile(home.path / "zumbreld.ini", "[websites]\nDOCROOTS=2000000000\nDOCROOT1=/a\n");
  EXPECT_LE(readWebsites(home.path, "/current").size(), 1000u);

  // Writing over the damaged section must replace both the count and the old DOCROOT1.
  ASSERT_TRUE(writeWebsites(home.path, {"/x", "/y"}));
  EXPECT_EQ(readWebsites(home.path, "/current"), (std::vector<std::string>{"/x", "/y"}));
}

TEST(ControlSettings, DirectoriesResolveAgainstHome) {
  fs::path home = "/opt/korvex/home";
  // A trailing slash is dropped except for the root itself, which is nothing but a slash. An empty
  // path stays empty instead of turning into home.
  struct Case {
    const char *given, *resolved;
  } cases[] = {
      {"../site", "/opt/korvex/site"}, {"htdocs/", "/opt/korvex/home/htdocs"}, {"/srv/./www/", "/srv/www"},
      {"/", "/"},                      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(resolveAgainstHome(home, c.given), c.resolved) << c.given;
}

TEST(ShortcutFiles, UrlsFollowPortAndVirtualDirectory) {
  std::map<std::string, std::string> expected = {
      {"doc.url", "http://localhost:81/korvex2.0/tutor/index.kvx"},
      {"lref.url", "http://localhost:81/korvex2.0/lref/lrtext00.kvx"},
      {"lguide.url", "http://localhost:81/korvex2.0/lguide/l_guide.kvx"},
      {"cguide.url", "http://localhost:81/korvex2.0/compguide/index.kvx"},
      {"tutorial.url", "http://localhost:81/korvex2.0/try/index.kvx"},
      {"admin.url", "http://localhost:81/korvex2.0/admin/admin.kvx"},
      {"home.url", "http://localhost:81/index.kvx"},
      {"hcontrol.url", "http://localhost:81/korvex.kvx?afterload=/index.kvx"},
      {"ccontrol.url", "http://localhost:81/korvex.kvx?afterload=back"},
  };
  TempDirectory home;
  ASSERT_TRUE(writeShortcutFiles(home.path, "localhost", 81, "/korvex2.0"));
  for (const ShortcutFile &file : kShortcutFiles)
    EXPECT_EQ(readShortcutUrl(home.path / file.name), expected.at(std::string(file.name))) << file.name;
  EXPECT_EQ(readFile(home.path / "home.url"), "[InternetShortcut]\nURL=http://localhost:81/index.kvx\n");
  // A rewrite changes the URL and keeps what else the file holds.
  writeFile(home.path / "home.url", "[InternetShortcut]\nURL=http://old/\nIconIndex=0\n");
  ASSERT_TRUE(writeShortcutFiles(home.path, "localhost", 9000, "/v"));
  EXPECT_EQ(readFile(home.path / "home.url"), "[InternetShortcut]\nURL=http://localhost:9000/index.kvx\nIconIndex=0\n");
}

TEST(ShortcutFiles, NameLocalhostWhereLoopbackReachesTheListener) {
  EXPECT_EQ(shortcutHost("127.0.0.1"), "localhost");
  EXPECT_EQ(shortcutHost("127.0.0.9"), "localhost");
  EXPECT_EQ(shortcutHost("0.0.0.0"), "localhost");
  EXPECT_EQ(shortcutHost("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(shortcutUrl(kShortcutFiles[6], "192.0.2.7", 81, "/v"), "http://192.0.2.7:81/index.kvx");
}

TEST(CommandLine, OptionsAndTheirErrors) {
  CommandLineParse parse = parseCommandLine({"--headless", "--home", "h", "--port=0", "--docroot", "d", "--sysroot",
                                             "s", "--vdir", "/v", "--access", "*", "--user", "u"});
  ASSERT_EQ(parse.error, "");
  const CommandLine &o = parse.options;
  EXPECT_TRUE(o.headless);
  EXPECT_EQ(o.home, "h");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.documentRoot, "d");
  EXPECT_EQ(o.systemDocumentRoot, "s");
  EXPECT_EQ(o.virtualDirectory, "/v");
  EXPECT_EQ(o.accessList, "*");
  EXPECT_EQ(o.user, "u");
  EXPECT_EQ(parseCommandLine({"--user="}).options.user, "");
  EXPECT_EQ(parseCommandLine({"--bind", "0.0.0.0"}).options.bindAddress, "0.0.0.0");
  EXPECT_EQ(withCommandLine({}, parseCommandLine({"--bind=127.0.0.9"}).options).bindAddress, "127.0.0.9");
  EXPECT_EQ(withCommandLine({}, {}).bindAddress, "127.0.0.1");
  EXPECT_EQ(withCommandLine({}, parseCommandLine({"--maxbody", "5000"}).options).maxBody, 5000);
  EXPECT_EQ(withCommandLine({}, {}).maxBody, 100LL * 1024 * 1024);

  struct Bad {
    std::vector<std::string> arguments;
    const char *error;
  } bad[] = {
      {{"--port", "65536"}, "zumbreld: --port 65536 is not a port number (0 to 65535)"},
      {{"--port", ""}, "zumbreld: --port  is not a port number (0 to 65535)"},
      {{"--port", "-1"}, "zumbreld: --port -1 is not a port number (0 to 65535)"},
      {{"--docroot"}, "zumbreld: --docroot needs a value"},
      {{"--bind", "localhost"}, "zumbreld: --bind localhost is not an IPv4 address (0.0.0.0 for every interface)"},
      {{"--bind"}, "zumbreld: --bind needs a value"},
      {{"--maxbody", "ten"}, "zumbreld: --maxbody ten is not a number of bytes"},
      {{"--maxbody=-1"}, "zumbreld: --maxbody -1 is not a number of bytes"},
      {{"--maxbody"}, "zumbreld: --maxbody needs a value"},
      {{"--verbose"}, "zumbreld: unknown argument --verbose"},
      {{"--headless=yes"}, "zumbreld: unknown argument --headless=yes"},
  };
  for (const Bad &b : bad) EXPECT_EQ(parseCommandLine(b.arguments).error, b.error);
}

TEST(CommandLine, OverridesReplaceFileValuesAndPathsAreMadeAbsolute) {
  ControlSettings file{8081, "../site", "/sys", "/korvex2.0", "127.0.0.1", "carol"};
  CommandLine options;
  // Port 0 and the empty user must replace 8081 and carol: being given is what counts, not being
  // non-zero or non-empty.
  options.port = 0;
  options.documentRoot = "rel/site";
  options.user = "";
  ControlSettings run = withCommandLine(file, options);
  EXPECT_EQ(run.port, 0);
  // A relative path on the command line starts from the current directory, whereas one in the
  // settings file starts from home.
  EXPECT_EQ(run.documentRoot, (fs::current_path() / "rel/site").string());
  EXPECT_EQ(run.systemDocumentRoot, "/sys");
  EXPECT_EQ(run.accessList, "127.0.0.1");
  EXPECT_EQ(run.user, "");

  options.home = "some/home";
  ControlContext context = makeControlContext("/opt/bin", options);
  EXPECT_EQ(context.programDirectory, "/opt/bin");
  EXPECT_EQ(context.home, fs::current_path() / "some/home");
  // Without --home, the program's own directory serves as home.
  EXPECT_EQ(makeControlContext("/opt/bin", {}).home, "/opt/bin");
}

} // namespace
