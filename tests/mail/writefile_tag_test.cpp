// <writefile>: the content's output into a file, written anew or appended,
// nested tags, break and return through it, and its refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mail/mail_pages.h"

namespace {

class WritefileTag : public testing::Test {
protected:
  std::filesystem::path dir;
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("korvex-writefile-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const char *name) const { return (dir / name).string(); }
  std::string contents(const char *name) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The page with every "@" replaced by the test's directory.
  std::string page(std::string text, const char *links = "0", const char *secure = "off") {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.string());
    return runOpenPage(text, [&](Configuration &c) {
      setOptionFromText(c, Option::Includeall, links);
      setOptionFromText(c, Option::Secure, secure);
    });
  }
};

struct FileCase {
  const char *page;
  const char *output; // what the client gets
  const char *file;   // a.txt afterwards
};

TEST_F(WritefileTag, WritesAndAppends) {
  const FileCase cases[] = {
      {"<writefile \"@/a.txt\">x</writefile><writefile \"@/a.txt\">x</writefile>.", ".", "x"},
      {"<writefile \"@/a.txt\" 1>x</writefile><writefile \"@/a.txt\", 1>x</writefile>.", ".", "xx"},
      // Printed values go unescaped, bytes as they are.
      {"<let n = \"@/a.txt\"><writefile n><? \"<b>\">\r\n</writefile>", "", "<b>\r\n"},
      // The inner tag writes its own file, the outer one goes on after it.
      {"<writefile \"@/a.txt\">a1<writefile \"@/b.txt\">b</writefile>a2</writefile>after", "after", "a1a2"},
      // break and return close the file and restore the sink first.
      // (A <break> in a tag body ends the body it runs in, as in any
      // other tag body: here the procedure.)
      {"<def f><let i = 0><while i < 5><let i = i + 1><writefile \"@/a.txt\", 1><? i><if i == 2><break></if>"
       "</writefile></while>[<? i>]</def><f>after",
       "after", "12"},
      {"<def f><writefile \"@/a.txt\">in<return>not</writefile>no</def><f>after", "after", "in"},
      {"<def g><writefile \"@/a.txt\">in<return 5></writefile></def><? g()>", "5", "in"},
  };
  for (const FileCase &c : cases) {
    std::filesystem::remove(dir / "a.txt");
    EXPECT_EQ(page(c.page), c.output) << c.page;
    EXPECT_EQ(contents("a.txt"), c.file) << c.page;
  }
  EXPECT_EQ(contents("b.txt"), "b");
}

TEST_F(WritefileTag, SymbolicLinksOnlyWithLinksallowed) {
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linkdir");
  std::filesystem::create_symlink(dir / "real" / "t.txt", dir / "link.txt");
  for (const char *name : {"@/link.txt", "@/linkdir/t.txt"}) {
    std::string text = std::string("a<writefile \"") + name + "\">x</writefile>";
    EXPECT_EQ(page(text), "a|error: 1/3 Symbolic Links not allowed.") << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "real" / "t.txt"));
    EXPECT_EQ(page(text, "1"), "a") << name;
    EXPECT_EQ(contents("real/t.txt"), "x");
    std::filesystem::remove(dir / "real" / "t.txt");
  }
}

TEST_F(WritefileTag, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<writefile 5>x</writefile>", "a|error: 1/3 Parameter of WriteFile must be of type string"},
      {"a<writefile \"@/missing/a.txt\">x</writefile>", "a|error: 1/3 Error opening output file  : @/missing/a.txt"},
      {"a<writefile \"@\">x</writefile>", "a|error: 1/3 Error opening output file  : @"},
      // Data the file cannot take is not passed off as written.
      {"a<writefile \"/dev/full\">x</writefile>", "a|error: 1/3 Error writing output file  : /dev/full"},
  };
  for (auto [text, expected] : cases) {
    for (std::size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, dir.string());
    EXPECT_EQ(page(text), expected) << text;
  }
  EXPECT_EQ(page("a<writefile \"@/a.txt\">x</writefile>", "0", "on"),
            "a|error: 1/3 WriteFile Tag not allowed in secure mode");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));
}

} // namespace
