// Configuration files and the ODBC lists through compiled pages: readini and
// writeini on korvex.ini files of a temporary tree, readodbcdrv and
// readodbcdsn against the real unixODBC driver manager reading ini files of
// a temporary directory (ODBCSYSINI).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "builtin_pages.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps line ends as they are on disk, so the comparisons below are byte for byte. A
// file that cannot be opened gives an empty string, not a failure.
std::string readText(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// unixODBC reads where its ini files are once per process: the variables are
// set before the first test runs.
class OdbcFiles : public ::testing::Environment {
public:
  // The path is a local static, made on first use, so the environment and the tests share it
  // without depending on the order of static initialisation. It comes back by reference because
  // SetUp assigns it.
  static fs::path &directory() {
    static fs::path dir;
    return dir;
  }
  void SetUp() override {
    // mkdtemp writes the final name over the six X's, so the pattern has to be a string of our own
    // that can be changed.
    std::string pattern = (fs::temp_directory_path() / "korvex-odbc-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory() = pattern;
    // ODBCSYSINI names the directory of the system files and ODBCINSTINI a file name within it,
    // while ODBCINI is the full path of the user's file. The user's file has a name of its own
    // here, so that user and system data sources can be told apart.
    setenv("ODBCSYSINI", pattern.c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("ODBCINI", (pattern + "/user-odbc.ini").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(directory(), ignored);
  }
};

// Registration has to happen before RUN_ALL_TESTS, which the initialiser of this variable ensures.
// googletest owns the environment and deletes it.
const auto *odbcFiles = ::testing::AddGlobalTestEnvironment(new OdbcFiles);

// Gives every test a fresh tree: home for the program with its global file, site for the pages,
// and site/sub for a directory that has a section of its own.
class Config : public ::testing::Test {
protected:
  fs::path root;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvex-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "home");
    fs::create_directories(root / "site" / "sub");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  void write(const fs::path &relative, const std::string &text) const {
    std::ofstream(root / relative, std::ios::binary) << text;
  }
  // "%" in the page stands for the temporary tree.
  std::string run(std::string page, const char *secure = "off") const {
    // The search starts again from the front after each replacement, so it ends only if the
    // temporary path has no "%" in it.
    for (std::size_t at; (at = page.find('%')) != std::string::npos;) page.replace(at, 1, root.string());
    ParseFixture fixture;
    // Null leaves the option at its default, which is what the test of secure mode needs.
    if (secure) setOptionFromText(fixture.config, Option::Secure, secure);
    // The directory part is what counts: home becomes the place of the global configuration. No
    // program file is created there.
    fixture.context().page.programPath = (root / "home" / "zumbreld").string();
    return runPageIn(fixture, page);
  }
};

TEST_F(Config, ReadIni) {
  write("home/korvex.ini", "secure=off memlimit=900\n");
  // The section is headed by the absolute path of site/sub. Its memlimit of 10 must stay inside
  // that section: it is undeclared in the common part, and the merged view shows the 900 of the
  // home file.
  write("site/korvex.ini", "admin=\"a b\" write=yes\n[" + (root / "site" / "sub").string() + "]\nmemlimit=10\n");
  const PageCase cases[] = {
      {"<let c = readini(\"%/site/p.kvx\")><? c.admin>,<? c.write>,<? isdecl(c.memlimit)>", "a b,true,false"},
      {"<let c = readini(\"%/site/p.kvx\")><? c[\"%/site/sub\"].memlimit>", "10"},
      {"<let f = readini(\"%/site/p.kvx\")._config_file><? f.file>,<? f.isglobalconfig>,<? f.globalconf>",
       "%/site/korvex.ini,false,%/home/"},
      // What a page of that directory would run under: both files merged,
      // without the section of the subdirectory.
      {"<let d = readini(\"%/site/p.kvx\")._config_file.dirconf><? d.memlimit>,<? d.admin>,<? d.secure>",
       "900,a b,false"},
      {"<let f = _readini(\"%/home/x.kvx\")._config_file><? f.isglobalconfig>", "true"},
      // A directory without a file: an empty common section.
      {"<let c = readini(\"%/nowhere/p.kvx\")><? len(c)>:<? isnull(c._config_file.file)>", "1:true"},
      {"<? readini(3)>", "|error: 1/4 Argument of readini must be a string"},
  };
  for (const PageCase &c : cases) {
    // The expected text can name files of the tree as well, so it gets the same replacement as the
    // page.
    std::string expected = c.expected;
    for (std::size_t at; (at = expected.find('%')) != std::string::npos;) expected.replace(at, 1, root.string());
    EXPECT_EQ(run(c.page), expected) << c.page;
  }
}

// The tuple from readini carries the file's name in _config_file, and writeini finds its target
// there. That field is not written out itself. The second call writes the same content again and
// adds nothing to it.
TEST_F(Config, WriteIniRewritesTheFileItCameFrom) {
  write("site/korvex.ini", "admin=old\n");
  EXPECT_EQ(run("<let c = readini(\"%/site/p.kvx\")><let c.admin = \"new one\"><let c.memlimit = 5>"
                "<? writeini(c)>,<? _writeini(c)>"),
            "0,0");
  // A value with a blank is written in quotes and the number without. Reading the file again below
  // gives the text back without the quotes.
  EXPECT_EQ(readText(root / "site" / "korvex.ini"), "admin=\"new one\"\nmemlimit=5\n");
  EXPECT_EQ(run("<let c = readini(\"%/site/p.kvx\")><? c.admin>"), "new one");

  const PageCase errors[] = {
      {"<? writeini(emptytuple)>",
       "Argument of writeini must be a tuple containing a field named `_config_file'"},
      {"<? writeini(5)>", "Argument of writeini must be a tuple containing a field named `_config_file'"},
      {"<let t = emptytuple><let t._config_file = emptytuple><? writeini(t)>",
       "Argument of writeini must be a tuple containing a tuple field named `_config_file' with a field `file'"},
  };
  for (const PageCase &c : errors) {
    // Only the message is compared; the position in front of it is left open.
    std::string out = run(c.page);
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.page << " gave " << out;
  }
}

TEST_F(Config, RefusedInSecureMode) {
  write("site/korvex.ini", "admin=old\n");
  // Two of these calls have arguments of the wrong type and still get the refusal, so the mode has
  // to be tested before the arguments.
  for (const char *call : {"readini(\"%/site/p.kvx\")", "_readini(1)", "writeini(5)", "_writeini(emptytuple)"}) {
    EXPECT_EQ(run(std::string("<? ") + call + ">", nullptr), "|error: 1/4 function not allowed in secure mode")
        << call;
  }
  // A call without arguments reports the position of its print.
  for (const char *call : {"readodbcdrv()", "_readodbcdrv()", "readodbcdsn()", "_readodbcdsn()"}) {
    EXPECT_EQ(run(std::string("<? ") + call + ">", nullptr), "|error: 1/2 function not allowed in secure mode")
        << call;
  }
  EXPECT_EQ(readText(root / "site" / "korvex.ini"), "admin=old\n");
}

// Prints the number of entries, then each one in brackets, so that a name containing blanks can be
// seen to be whole.
std::string listed(const char *call) {
  return std::string("<let t = ") + call + "><? len(t)>:<forin i, t>[<? t[i]>]</forin>";
}

TEST_F(Config, OdbcDriversAndSystemDataSources) {
  const fs::path &odbc = OdbcFiles::directory();
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before a
  // page asks for it. The second driver's name has 57 characters and must not be cut.
  std::ofstream(odbc / "odbcinst.ini") << "[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=libsqlite3odbc.so\n"
                                          "[Other Driver With A Name Longer Than Fifty-One Characters]\n"
                                          "Driver=libnone.so\n";
  // The database of archive does not exist, yet the source is listed like the other one: a list
  // needs no connection.
  std::ofstream(odbc / "odbc.ini") << "[shop]\nDriver=SQLite3\nDatabase=" << (root / "shop.db").string()
                                   << "\n[archive]\nDriver=SQLite3\nDatabase=/nonexistent.db\n";
  std::ofstream(odbc / "user-odbc.ini") << "[mine]\nDriver=SQLite3\nDatabase=/x.db\n";
  EXPECT_EQ(run(listed("readodbcdrv()")), "2:[SQLite3][Other Driver With A Name Longer Than Fifty-One Characters]");
  // The user's own data source is not a system one.
  EXPECT_EQ(run(listed("readodbcdsn()")), "2:[shop][archive]");
  EXPECT_EQ(run(listed("_readodbcdsn()")), "2:[shop][archive]");

  // The process is the same as before, so a list remembered from the calls above would show up
  // here as 2 entries. With no sources the result is still a tuple, of length 0.
  std::ofstream(odbc / "odbc.ini", std::ios::trunc) << "";
  EXPECT_EQ(run(listed("readodbcdsn()")), "0:");
}

} // namespace
