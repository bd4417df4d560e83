// korvex.ini files on disk: syntax, sections, merging and include paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/ini_file.h"

namespace fs = std::filesystem;

namespace {

// Loads korvex.ini files from a fresh temporary tree and checks the merged options, log entries
// and errors. The control program's path lies in home, so home/korvex.ini is the global file, and
// a korvex.ini in the requested page's directory is the local one. A test writes the files first
// and then calls load, which reads them again each time. Include names are tested last, on a
// Configuration filled without any file.
class Ini : public ::testing::Test {
protected:
  fs::path root;
  std::string program; // the control program; the global file sits beside it
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/korvex-ini-XXXXXX";
    root = mkdtemp(pattern);
    fs::create_directories(root / "home");
    // Only the directory of this path matters to the tests; no program file is created there.
    program = (root / "home" / "zumbreld").string();
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const std::string &relative, const std::string &text) {
    fs::create_directories((root / relative).parent_path());
    // An existing file is emptied first, so the loops below can write the same name again and test
    // each text alone.
    std::ofstream(root / relative, std::ios::binary) << text;
  }
  std::string page(const std::string &relative) { return (root / relative).string(); }
  ConfigurationLoad load(const std::string &pageRelative) {
    return loadConfigurationFiles(program, page(pageRelative));
  }
};

TEST_F(Ini, SyntaxOfDefinitions) {
  // This one text mixes control characters, blanks around "=", quotes, a carriage return and an
  // upper-case option name. None of them may end up in a value, except the blank inside the
  // quotes.
  write("home/korvex.ini", "# comment\n\x01\t user = alice  passwd=\"two words\" dbhost=dsn1\r\n"
                           "\n   ISOLATION=serializable memlimit=12kb timelimit=x\nlib=OFF codepath=/c\n");
  ConfigurationLoad result = load("home/index.kvx");
  ASSERT_FALSE(result.error);
  const Configuration &c = result.config;
  EXPECT_EQ(c.text(Option::User), "alice");
  EXPECT_EQ(c.text(Option::Passwd), "two words");
  EXPECT_EQ(c.text(Option::Datasource), "dsn1");
  EXPECT_EQ(c.number(Option::Isolation), 4);
  // The number is taken from the leading digits: 12kb gives 12, and x, without digits, gives 0.
  EXPECT_EQ(c.number(Option::Memlimit), 12);
  EXPECT_EQ(c.number(Option::Timelimit), 0);
  EXPECT_EQ(c.libPage(), std::nullopt);
  EXPECT_EQ(c.codePath(), "/c");
  // The file never names this option, and it keeps a marker value that can be told apart from a
  // real setting.
  EXPECT_EQ(c.number(Option::Compat), kUnsetNumber);
}

TEST_F(Ini, SwitchValuesAndDefaults) {
  // An empty line tests the default. Unknown words do not simply mean off: secure=maybe leaves
  // secure on, while write=2 does not turn write on. The last two rows set options through a
  // second name, so symlink=false shows up in Includeall.
  struct Case {
    const char *line;
    Option option;
    bool on;
  } cases[] = {
      {"", Option::Secure, true},          {"secure=off", Option::Secure, false},
      {"secure=maybe", Option::Secure, true}, {"", Option::Mailusemapi, true},
      {"mailusemapi=no", Option::Mailusemapi, false}, {"write=T", Option::Write, true},
      {"write=YES", Option::Write, true},  {"write=2", Option::Write, false},
      {"", Option::Access, true},          {"", Option::Germanchar, false},
      {"allowaccess=1", Option::Access, true}, {"symlink=false", Option::Includeall, false},
  };
  for (const auto &c : cases) {
    write("home/korvex.ini", std::string(c.line) + "\n");
    EXPECT_EQ(load("home/a.kvx").config.on(c.option), c.on) << c.line;
  }
}

TEST_F(Ini, GlobalFileAloneForPagesBesideTheProgram) {
  write("home/korvex.ini", "user=global\n");
  write("site/korvex.ini", "user=local\n");
  EXPECT_EQ(load("home/a.kvx").config.text(Option::User), "global");
  // Both files set user, and without override=false in the global file the local value wins.
  EXPECT_EQ(load("site/a.kvx").config.text(Option::User), "local");
}

TEST_F(Ini, LocalFileForbidsAccess) {
  write("home/korvex.ini", "user=u\n");
  write("site/korvex.ini", "access=false\n");
  EXPECT_FALSE(load("site/a.kvx").config.on(Option::Access));
  // There is no local file for this page, so the ban in site does not reach it and the default
  // applies.
  EXPECT_TRUE(load("other/a.kvx").config.on(Option::Access));
}

TEST_F(Ini, OverrideRules) {
  write("home/korvex.ini", "override=false memlimit=5\n");
  write("site/korvex.ini", "memlimit=100 admin=a@b override=true\n");
  ConfigurationLoad result = load("site/a.kvx");
  EXPECT_EQ(result.config.overrideComplaint, "Invalid override: memlimit");
  // With override=false a local file can add options but not change those the global file has set.
  // The load still succeeds; the refused option is named in the complaint and keeps its global
  // value 5.
  EXPECT_EQ(result.config.number(Option::Memlimit), 5);
  EXPECT_EQ(result.config.admin(), "a@b"); // not set before: added
  EXPECT_FALSE(result.config.on(Option::Override)); // cannot be switched on again
}

TEST_F(Ini, SectionsApplyByPlainDirectoryPrefix) {
  std::string shop = (root / "web" / "shop").string();
  // The blank and the slash at the end of the section name are dropped before it is compared with
  // the page's directory.
  write("home/korvex.ini", "user=common\n[" + shop + "/ ]\nuser=shop\n[/nowhere]\nuser=never\n");
  EXPECT_EQ(load("web/shop/a.kvx").config.text(Option::User), "shop");
  // The comparison is by characters and not by whole directory names, so web/shopping matches the
  // section for web/shop.
  EXPECT_EQ(load("web/shopping/a.kvx").config.text(Option::User), "shop");
  EXPECT_EQ(load("web/other/a.kvx").config.text(Option::User), "common");
}

TEST_F(Ini, IncludePaths) {
  std::string home = (root / "home").string();
  write("home/korvex.ini", "include=lib;;/abs;.;../up\n[/srv/app]\ninclude=inc\n");
  ConfigurationLoad result = load("home/a.kvx");
  // Only lib is put below the directory of the global file. The empty entry, the absolute path and
  // the entries starting with a dot stay in the text as written, even the "." that the log calls
  // ignored.
  EXPECT_EQ(result.config.text(Option::Include), home + "/lib;;/abs;.;../up");
  EXPECT_EQ(result.log.size(), 2u);
  EXPECT_EQ(result.log[0], ". in include path in common section of global `korvex.ini' ignored");

  write("site/korvex.ini", "include=local\n");
  result = load("site/a.kvx");
  // Include is joined and not replaced like user: the local path comes first, based on the page's
  // directory, then the whole global path.
  EXPECT_EQ(result.config.text(Option::Include), page("site/local") + ";" + home + "/lib;;/abs;.;../up");
  EXPECT_FALSE(result.config.includePathComplaint);

  struct Case {
    const char *include;
    const char *complaint;
  } complaints[] = {
      {"../lib", ".. not allowed in include path of a local `korvex.ini'"},
      {"/etc", "Include path in a local `korvex.ini' file is not allowed to be an absolute path"},
  };
  for (const auto &c : complaints) {
    write("site/korvex.ini", std::string("include=") + c.include + "\n");
    EXPECT_EQ(load("site/a.kvx").config.includePathComplaint, c.complaint);
  }
}

// The log (and kvxcheck, which shows the same text) and the detail page
// name the file and the line; the page links to the options' reference.
TEST_F(Ini, FormatErrorsNameFileLineAndValue) {
  struct Case {
    std::string text;
    const char *logText;
    int line;
    const char *pagePart;
  } cases[] = {
      {"user=a\nisolation=strict\n", "Unknown value for configuration option \"isolation\" in config file", 2,
       "Error: Value 'strict' unknown for configuration option `isolation' in Line 2.<br>\n"},
      {"\nbogus=1\n", "Unknown configuration option in config file", 2,
       "Error: Unknown configuration option \"bogus\" in Line 2.<br>\n"},
      {"user alice\n", "Missing '=' after configuration option in config file", 1,
       "Error: Missing '=' after configuration option \"user\" in Line 1.<br>\n"},
      {"user=a\n" + std::string(1030, 'x') + "\n", "Config File Line too long", 2,
       "Error: Config File Line 2 too long<br>\n"},
  };
  const std::string file = page("home/korvex.ini");
  for (const auto &c : cases) {
    write("home/korvex.ini", c.text);
    ConfigurationLoad result = load("home/a.kvx");
    ASSERT_TRUE(result.error) << c.logText;
    EXPECT_EQ(result.error->logText, std::string(c.logText) + " (" + file + ", line " + std::to_string(c.line) + ")");
    const std::string &detail = result.error->detailPage;
    EXPECT_NE(detail.find(c.pagePart), std::string::npos) << detail;
    EXPECT_NE(detail.find("has an invalid format.<br>\nFile: " + file + "<br>\n"), std::string::npos) << detail;
    if (std::string(c.logText) != "Config File Line too long") { // the only one without the explanation
      EXPECT_NE(detail.find("in the <a href=\"/korvex2.0/admin/options.kvx\">Configuration Reference</a> of the "
                            "korvex User Guide."),
                std::string::npos)
          << detail;
    }
    // What was read so far stays, and local clients may see the details.
    EXPECT_EQ(result.config.text(Option::Debugip), "localhost");
  }
  write("home/korvex.ini", std::string(1023, ' ') + "\n"); // 1024 characters with the line end
  EXPECT_FALSE(load("home/a.kvx").error);
}

TEST_F(Ini, NoConfigFileFound) {
  // SetUp creates home but no korvex.ini. The page's directory is searched before the program's,
  // and site does not even have to exist.
  ConfigurationLoad result = load("site/a.kvx");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->logText, "No config file found");
  EXPECT_EQ(result.error->detailPage,
            "<HTML><title>Error in korvex</title>\nCan't open resource file `korvex.ini'<br>\nReason: File not "
            "found in search path<br>\nThe following search path was used: " +
                page("site/") + ";" + page("home/") + "<br>\n");
}

TEST(IncludeNames, UnderSecure) {
  Configuration config;
  // The defaults switch secure on, which makes the name checks apply.
  applyDefaults(config);
  // A null complaint means the name is accepted. The extension is compared without regard to case,
  // and a.kvx.txt fails because its extension is .kvx.txt.
  struct Case {
    const char *name;
    const char *complaint;
  } cases[] = {
      {"lib/a.kvx", nullptr},
      {"a.HTML", nullptr},
      // The extension is the text from the first ".", so ".." fails it as well.
      {"../a.kvx", "Include filenames must be relative and end on .kvx or .html"},
      {"/etc/passwd", "Include filenames must be relative and end on .kvx or .html"},
      {"README", "Include filenames must be relative and end on .kvx or .html"},
      {"a.kvx.txt", "Include filenames must be relative and end on .kvx or .html"},
  };
  for (const auto &c : cases) {
    auto complaint = includeNameComplaint(config, c.name);
    EXPECT_EQ(complaint.value_or(""), std::string_view(c.complaint ? c.complaint : "")) << c.name;
  }
  setOptionFromText(config, Option::Includeall, "off");
  // The same name was refused above for its extension, so the test for ".." must come first once
  // includeall is off.
  EXPECT_EQ(includeNameComplaint(config, "../a.kvx"),
            "Include filenames must not contain .. when working with includeall=off");
  setOptionFromText(config, Option::Secure, "off");
  // With secure off, even the absolute name without an extension that was refused above is
  // accepted.
  EXPECT_EQ(includeNameComplaint(config, "/etc/passwd"), std::nullopt);
}

} // namespace
