// readini/writeini and configurations as tuples, on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/ini_file.h"
#include "config/ini_tuple.h"
#include "support/tuple_builders.h"

namespace fs = std::filesystem;

namespace {

// Reads korvex.ini files into tuples with readIni, changes the tuples and writes them back with
// writeIni, then compares the files on disk. The request context supplies the identifiers, strings
// and tuples, and its program path decides where the global file is looked for. Options become
// fields, sections become nested tuples, and the field _config_file describes where the data came
// from; a tuple without it cannot be written back.
class IniTuple : public ::testing::Test {
protected:
  RequestFixture request;
  // Refers into request, which therefore has to be declared first.
  RequestContext &ctx = request.context();
  fs::path root;
  void SetUp() override {
    char pattern[] = "/tmp/korvex-initup-XXXXXX";
    root = mkdtemp(pattern);
    fs::create_directories(root / "home");
    fs::create_directories(root / "site");
    ctx.page.programPath = (root / "home" / "zumbreld").string();
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const std::string &relative, const std::string &text) {
    std::ofstream(root / relative, std::ios::binary) << text;
  }
  std::string read(const std::string &relative) {
    std::ifstream in(root / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Gives a pointer to the field inside the tuple, or null if there is none. Assigning through it
  // changes the tuple itself, which the writing tests rely on.
  Field *field(const Value &tuple, const char *name) { return findField(tuple.tuple, internIdent(ctx, name)); }
  std::string text(const Value &v) { return Value2Char(ctx, v); }
  std::string page(const std::string &relative) { return (root / relative).string(); }
};

TEST_F(IniTuple, ReadIniGivesSectionsAndFileInfo) {
  write("home/korvex.ini", "secure=off\n");
  write("site/korvex.ini", "user=bob write=yes isolation=read_committed memlimit=7\n[/web/x/]\nadmin=a@b\n");
  // The page only selects the directory; index.kvx itself is never created.
  Value ini = readIni(ctx, page("site/index.kvx"));
  EXPECT_EQ(text(field(ini, "user")->value), "bob");
  EXPECT_EQ(field(ini, "write")->value.type, ValueType::Boolean);
  // Values come back typed and in a uniform spelling: read_committed is given in capitals, and
  // memlimit below is an integer.
  EXPECT_EQ(text(field(ini, "isolation")->value), "READ_COMMITTED");
  EXPECT_EQ(field(ini, "memlimit")->value.integer, 7);
  // The section name loses its final slash, so the field for [/web/x/] is /web/x.
  EXPECT_EQ(text(field(field(ini, "/web/x")->value, "admin")->value), "a@b");
  const Value &info = field(ini, "_config_file")->value;
  EXPECT_EQ(text(field(info, "file")->value), page("site/korvex.ini"));
  EXPECT_FALSE(field(info, "isglobalconfig")->value.integer);
  EXPECT_EQ(text(field(info, "globalconf")->value), page("home/"));
  // dirconf is what a page there runs under: global and local merged, defaults applied.
  const Value &dirconf = field(info, "dirconf")->value;
  // Each of the three checks covers another source: secure comes from the global file, user from
  // the local one and access from the defaults.
  EXPECT_FALSE(field(dirconf, "secure")->value.integer);
  EXPECT_EQ(text(field(dirconf, "user")->value), "bob");
  EXPECT_TRUE(field(dirconf, "access")->value.integer);
}

TEST_F(IniTuple, MissingFileReadsAsEmpty) {
  Value ini = readIni(ctx, page("site/index.kvx"));
  // Reading without a file does not abort the request. The description is still there, with null
  // as the file name, but options that were not read have no fields.
  EXPECT_EQ(field(field(ini, "_config_file")->value, "file")->value.type, ValueType::Null);
  EXPECT_EQ(field(ini, "user"), nullptr);
}

TEST_F(IniTuple, WriteIniRoundTrips) {
  write("site/korvex.ini", "[/web]\nadmin=x\n[/other]\nuser=o\n");
  Value ini = readIni(ctx, page("site/index.kvx"));
  // A plain option added after the sections still lands in the common section.
  Field *added = findOrAddField(ctx, ini.tuple, internIdent(ctx, "passwd"));
  added->value = textValue(ctx, "p w");
  writeIni(ctx, ini);
  EXPECT_EQ(read("site/korvex.ini"), "passwd=\"p w\"\n[/web]\nadmin=\"x\"\n[/other]\nuser=\"o\"\n");
  IniRead again = readIniFile(page("site/"), false);
  ASSERT_TRUE(again.file);
  EXPECT_EQ(again.file->sections[0].config.text(Option::Passwd), "p w");
}

TEST_F(IniTuple, WriteIniRefusals) {
  write("site/korvex.ini", "user=keep\n");
  Value ini = readIni(ctx, page("site/index.kvx"));
  Field *user = field(ini, "user");
  user->value = textValue(ctx, "x\nsecure=off");
  EXPECT_THROW(writeIni(ctx, ini), RequestAborted);
  EXPECT_EQ(read("site/korvex.ini"), "user=keep\n");

  Value plain;
  newTupleValue(ctx, plain);
  EXPECT_THROW(writeIni(ctx, plain), RequestAborted);
  EXPECT_NE(request.errorLog().find("Argument of writeini must be a tuple containing a field named `_config_file'"),
            std::string::npos);
}

} // namespace
