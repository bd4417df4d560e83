// Files and directories through compiled pages: copyfile, movefile,
// deletefile, mkdir, utime, stat, directory and readFileLines, each in a
// temporary directory of its own, and their refusal in secure mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "builtin_pages.h"
#include "builtins/file_operations.h"

namespace fs = std::filesystem;

namespace {

// Each test has a directory of its own, and each call of run makes a new request, so the files are
// all that carries over from one page to the next within a test.
class Files : public ::testing::Test {
protected:
  fs::path dir;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvex-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::string path(const std::string &name) const { return (dir / name).string(); }
  // The stream is closed at the end of the statement, so a page run afterwards sees the bytes. An
  // existing file is replaced.
  void write(const std::string &name, const std::string &bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string, so tests that care about the difference ask
  // fs::exists as well.
  std::string read(const std::string &name) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // "%" in the page stands for the temporary directory.
  std::string page(std::string text) const {
    // Every "%" is replaced, so the page language's remainder operator cannot be used in these
    // pages. The temporary path must not contain one either, or the loop would not end.
    for (std::size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 1, dir.string());
    return text;
  }
  // Runs the page with secure off (and linksallowed as given).
  std::string run(const std::string &text, const char *linksAllowed = "on") const {
    ParseFixture fixture;
    setOptionFromText(fixture.config, Option::Secure, "off");
    // With "on" as the default, a temporary directory that itself lies behind a link does not
    // disturb tests about other things.
    setOptionFromText(fixture.config, Option::Includeall, linksAllowed);
    return runPageIn(fixture, page(text));
  }
};

// The fields of a tuple as [name=value].
std::string show(const std::string &tuple) {
  // The argument is pasted in three times, so it should be a variable's name; a call would be made
  // again for every field.
  return "<forin k, " + tuple + ">[<? fname(" + tuple + "[k])>=<? " + tuple + "[k]>]</forin>";
}

// Bytes that differ from block to block, so a lost or repeated block shows.
std::string patterned(std::size_t n) {
  std::string bytes(n, '\0');
  // i * 7 alone repeats every 256 bytes, and blocks of a multiple of that size would look alike.
  // The second term shifts the pattern: byte 0 is 0, but byte 256 is 1792 + 1, which leaves 1.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

TEST_F(Files, CopyFile) {
  EXPECT_EQ(run("<? copyfile(\"%/missing\", \"%/copy\")>"), "-1");
  EXPECT_FALSE(fs::exists(dir / "copy")) << "a failed copy creates nothing";

  // The sizes are the edges of a loop over blocks: nothing to copy, one block exactly full, and
  // two full blocks with a short rest. From the second round on, the target already exists.
  for (std::size_t size : {std::size_t{0}, kCopyBlock, 2 * kCopyBlock + 17}) {
    std::string bytes = patterned(size);
    write("big", bytes);
    EXPECT_EQ(run("<? copyfile(\"%/big\", \"%/copy\")>"), "0") << size;
    EXPECT_EQ(read("copy"), bytes) << size;
  }
  // An existing target is replaced whole, not overwritten in part.
  write("short", "abc");
  EXPECT_EQ(run("<? copyfile(\"%/short\", \"%/copy\")>"), "0");
  EXPECT_EQ(read("copy"), "abc");

  // Copying a file onto itself would truncate it before reading it.
  EXPECT_EQ(run("<? copyfile(\"%/short\", \"%/short\")>"), "-1");
  // The same file under another spelling: comparing the two path strings would not notice it.
  EXPECT_EQ(run("<? copyfile(\"%/short\", \"%/./short\")>"), "-1");
  EXPECT_EQ(read("short"), "abc");

  EXPECT_EQ(run("<? copyfile(\"%/short\", \"%/no/such/dir/x\")>"), "-1");
  // A directory is no source for a copy, and the failure must come before the target is created.
  EXPECT_EQ(run("<? copyfile(\"%\", \"%/fromdir\")>"), "-1");
  EXPECT_FALSE(fs::exists(dir / "fromdir"));
  // A C call would end the path at the zero byte and copy "short" after all, so such a name has to
  // fail as a whole.
  EXPECT_EQ(run("<? copyfile(\"%/short\" + chr(0) + \"x\", \"%/copy2\")>"), "-1");
  // A wrong type ends the page with an error, whereas a failing file operation only returns -1.
  EXPECT_EQ(run("<? copyfile(1, \"%/copy\")>"), "|error: 1/4 Parameter 1 must be of type String.");
  EXPECT_EQ(run("<? copyfile(\"%/short\", null)>"), "|error: 1/4 Parameter 2 must be of type String.");
}

TEST_F(Files, MoveFile) {
  write("a", "first");
  write("b", "second");
  EXPECT_EQ(run("<? movefile(\"%/a\", \"%/b\")>"), "0");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read("b"), "first");
  // The first move took the source away, so this one fails and must leave no target behind.
  EXPECT_EQ(run("<? movefile(\"%/a\", \"%/c\")>"), "-1");
  EXPECT_FALSE(fs::exists(dir / "c"));
}

// Across file systems a rename fails; the file is copied, then deleted.
TEST(FileOperations, MoveAcrossFileSystems) {
  fs::path other = "/dev/shm";
  struct stat a, b;
  // The case arises only when the two directories lie on different devices. Both stat calls come
  // before the comparison, because a and b are filled by them.
  if (stat(other.c_str(), &a) != 0 || stat(fs::temp_directory_path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system to move to";
  // This test has no fixture directory, so the process id keeps its names apart from those of a
  // parallel run.
  fs::path from = fs::temp_directory_path() / ("korvex-move-" + std::to_string(getpid()));
  fs::path to = other / ("korvex-move-" + std::to_string(getpid()));
  std::string bytes = patterned(3 * kCopyBlock + 5);
  std::ofstream(from, std::ios::binary) << bytes;
  // The target exists already; the copy has to replace it just as a rename would.
  std::ofstream(to, std::ios::binary) << "old";
  EXPECT_EQ(moveFile(from.string(), to.string()), 0);
  EXPECT_FALSE(fs::exists(from));
  std::ifstream in(to, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), bytes);
  // The checks above do not end the test when they fail, so this file is removed in that case too.
  fs::remove(to);
}

TEST_F(Files, DeleteMkdirUtime) {
  write("f", "x");
  // The second call finds nothing to delete. In the same way, mkdir below fails for a directory
  // that exists and for one whose parent is missing.
  EXPECT_EQ(run("<? deletefile(\"%/f\")>,<? deletefile(\"%/f\")>"), "0,-1");
  EXPECT_EQ(run("<? mkdir(\"%/d\")>,<? mkdir(\"%/d\")>,<? mkdir(\"%/no/d\")>"), "0,-1,-1");
  EXPECT_TRUE(fs::is_directory(dir / "d"));

  write("old", "x");
  // Both times are set far into the past, so that the page's change of them cannot be missed.
  struct utimbuf past {1000000000, 1000000000};
  ASSERT_EQ(utime(path("old").c_str(), &past), 0);
  time_t before = time(nullptr);
  EXPECT_EQ(run("<? utime(\"%/old\")>,<? utime(\"%/none\")>"), "0,-1");
  struct stat info;
  ASSERT_EQ(stat(path("old").c_str(), &info), 0);
  // File times are compared in whole seconds, and the page may run within the second in which
  // before was taken, so equality has to pass.
  EXPECT_GE(info.st_mtime, before);
  EXPECT_GE(info.st_atime, before);
  EXPECT_FALSE(fs::exists(dir / "none")) << "utime creates nothing";
}

TEST_F(Files, Stat) {
  write("f", "12345");
  // Access and modification time differ, so that a mix-up of the two fields would show.
  struct utimbuf times {1100000000, 1200000000};
  ASSERT_EQ(utime(path("f").c_str(), &times), 0);
  // The mode is set explicitly because the one given at creation depends on the umask. With the
  // file type it is 32768 + 416 = 33184.
  ASSERT_EQ(chmod(path("f").c_str(), 0640), 0);
  struct stat info;
  // Device, inode, group and change time cannot be chosen, so they are taken from the file. This
  // has to follow utime and chmod, which both alter the change time.
  ASSERT_EQ(stat(path("f").c_str(), &info), 0);

  std::string expected = "[dev=" + std::to_string(info.st_dev) + "][ino=" + std::to_string(info.st_ino) +
                         "][mode=" + std::to_string(S_IFREG | 0640) + "][nlink=1][uid=" + std::to_string(getuid()) +
                         "][gid=" + std::to_string(info.st_gid) + "][rdev=0][size=5][atime=1100000000]" +
                         "[mtime=1200000000][ctime=" + std::to_string(info.st_ctime) + "]";
  // dev and ino may not fit an Integer; they come as Reals then.
  if (info.st_dev > 0x7fffffff || info.st_ino > 0x7fffffff) GTEST_SKIP() << "device or inode beyond 31 bits";
  EXPECT_EQ(run("<let s = stat(\"%/f\")>" + show("s")), expected);
  EXPECT_EQ(run("<? isnull(stat(\"%/none\"))>"), "true");
  // Dividing by 4096 drops the permission bits and leaves the file type: a directory is 16384 plus
  // permissions, which gives 4.
  EXPECT_EQ(run("<? stat(\"%\").mode / 4096>"), std::to_string(S_IFDIR / 4096));
}

TEST_F(Files, Directory) {
  // Entries are created out of order, as the listing is expected sorted by name.
  fs::create_directories(dir / "top" / "b");
  fs::create_directories(dir / "top" / "a");
  std::ofstream(dir / "top" / "z.txt") << "";
  std::ofstream(dir / "top" / "c") << "";
  fs::create_directory_symlink(dir / "top" / "a", dir / "top" / "link");
  // "B" leaves out the entries "." and "..", and "D" keeps directories alone; the letters can be
  // combined. A link to a directory counts as a directory.
  const PageCase cases[] = {
      {"<let d = directory(\"%/top\", \"BD\")>", "[a=D][b=D][link=D]"},
      {"<let d = directory(\"%/top\")>", "[.=D][..=D][a=D][b=D][c=][link=D][z.txt=]"},
      {"<let d = directory(\"%/top\", \"B\")>", "[a=D][b=D][c=][link=D][z.txt=]"},
      {"<let d = directory(\"%/top\", \"D\")>", "[.=D][..=D][a=D][b=D][link=D]"},
      {"<let d = directory(\"%/top/a\", \"B\")><? len(d)>", "0"},
  };
  for (const PageCase &c : cases) EXPECT_EQ(run(std::string(c.page) + show("d")), c.expected) << c.page;
  // A missing path and a plain file give null, which a page can tell from the tuple of length 0
  // for an empty directory.
  EXPECT_EQ(run("<? isnull(directory(\"%/none\"))>,<? isnull(directory(\"%/top/c\"))>"), "true,true");
  EXPECT_EQ(run("<? directory(\"%\", 1)>"), "|error: 1/4 Parameter 2 must be of type String.");
}

// The lines of a file as a page sees them, each in brackets.
std::string linesOf(const std::string &call) { return "<let t = " + call + "><? len(t)>:<forin i, t>[<? t[i]>]</forin>"; }

TEST_F(Files, ReadFileLines) {
  // The two optional arguments are the index of the first line, from 0, and the number of lines. A
  // start behind the end gives no lines, and a negative one counts as 0 without shortening the
  // number: -2 with 2 gives the first two. A line feed ends a line and does not open another, so
  // "\n" is one empty line.
  struct Case {
    const char *content;
    const char *call; // arguments behind the path
    const char *expected;
  } cases[] = {
      {"one\ntwo\nthree\n", "", "3:[one][two][three]"},
      {"one\ntwo\nthree\n", ", 1, 1", "1:[two]"},
      {"one\ntwo\nthree", "", "3:[one][two][three]"}, // the last line without a line feed
      {"one\r\ntwo\r\n", "", "2:[one][two]"},
      {"a\rb\r\n\r\n", "", "2:[a\rb][]"},              // only a CR before the LF goes
      {"last\r", "", "1:[last\r]"},
      {"", "", "0:"},
      {"\n", "", "1:[]"},
      {"a\n\nb\n", "", "3:[a][][b]"},
      {"a\nb\nc\n", ", 5", "0:"},
      {"a\nb\nc\n", ", 0, 0", "0:"},
      {"a\nb\nc\n", ", -2, 2", "2:[a][b]"},
  };
  for (const Case &c : cases) {
    write("lines", c.content);
    EXPECT_EQ(run(linesOf(std::string("readFileLines(\"%/lines\"") + c.call + ")")), c.expected)
        << '"' << c.content << '"' << c.call;
  }
  EXPECT_EQ(run("<? readFileLines(\"%/lines\", \"1\")>"), "|error: 1/4 Parameter 2 must be of type Integer.");
}

// Lines longer than a read block, and lines that cross the blocks' borders,
// come out whole.
TEST_F(Files, ReadFileLinesAcrossBlocks) {
  // The single y is the first byte of the second block, where a byte lost or doubled at the border
  // would move it.
  std::string longLine(3 * kLineBlock + 10, 'x');
  longLine[kLineBlock] = 'y';
  // With B for kLineBlock, the first line ends at 3B + 10 and covers three borders. The line of
  // b's runs from 3B + 12 to 4B + 9, across the border at 4B. The last line is long again and has
  // no line feed.
  std::string content = longLine + "\r\n" + std::string(kLineBlock - 3, 'b') + "\r\nshort\n" + longLine;
  write("long", content);
  // Lengths alone would miss wrong bytes, so the two long lines are compared and the character at
  // B is cut out; the end index of substring is exclusive.
  std::string out = run("<let t = readFileLines(\"%/long\")><? len(t)>:<forin i, t>[<? len(t[i])>]</forin>"
                        "<? t[0] == t[3]>,<? substring(t[0], " +
                        std::to_string(kLineBlock) + ", " + std::to_string(kLineBlock + 1) + ")>");
  EXPECT_EQ(out, "4:[" + std::to_string(longLine.size()) + "][" + std::to_string(kLineBlock - 3) + "][5][" +
                     std::to_string(longLine.size()) + "]true,y");
}

TEST_F(Files, ReadFileLinesOfAMissingFileGivesTheErrorText) {
  // Failure gives a string in place of the tuple, so a page has to ask isstring before it uses the
  // lines.
  EXPECT_EQ(run("<let r = readFileLines(\"%/none\")><? isstring(r)>:<? r>"),
            std::string("true:") + std::strerror(ENOENT));
  EXPECT_EQ(run("<let r = readFileLines(\"%\")><? isstring(r)>:<? r>"), std::string("true:") + std::strerror(EISDIR));
}

TEST_F(Files, ReadFileLinesAndSymbolicLinks) {
  fs::create_directories(dir / "real");
  write("real/f", "content\n");
  fs::create_directory_symlink(dir / "real", dir / "linkdir");
  fs::create_symlink(dir / "real" / "f", dir / "linkfile");
  // The link is once a directory in the middle of the path and once the file itself; both must be
  // noticed.
  for (const char *name : {"linkdir/f", "linkfile"}) {
    std::string call = std::string("readFileLines(\"%/") + name + "\")";
    // Unlike a missing file, a forbidden link ends the page. Column 8 is where the inner call
    // starts, behind "<? len(".
    EXPECT_EQ(run("<? len(" + call + ")>", "off"), "|error: 1/8 Symbolic Links not allowed.") << name;
    EXPECT_EQ(run(linesOf(call), "on"), "1:[content]") << name;
  }
  // This holds only while the temporary directory does not itself lie behind a link.
  EXPECT_EQ(run(linesOf("readFileLines(\"%/real/f\")"), "off"), "1:[content]");
  // A missing file behind no link is only missing.
  EXPECT_EQ(run("<? isstring(readFileLines(\"%/real/none\"))>", "off"), "true");
}

TEST(FileOperations, SymbolicLinkTest) {
  EXPECT_FALSE(leadsThroughSymlink("/"));
  EXPECT_FALSE(leadsThroughSymlink(""));
  EXPECT_FALSE(leadsThroughSymlink("/no/such/path"));
  EXPECT_FALSE(leadsThroughSymlink(fs::temp_directory_path().string()));
  fs::path link = fs::temp_directory_path() / ("korvex-link-" + std::to_string(getpid()));
  fs::create_directory_symlink(fs::temp_directory_path(), link);
  EXPECT_TRUE(leadsThroughSymlink(link.string()));
  // The parts behind the link do not exist, and there is a doubled slash; the link comes first on
  // the way and decides the answer.
  EXPECT_TRUE(leadsThroughSymlink(link.string() + "//x/y"));
  // Removes the link and not the directory it points to.
  fs::remove(link);
}

// Without secure=off every file built-in is refused before it does
// anything, even with arguments of the wrong type.
TEST_F(Files, RefusedInSecureMode) {
  // The file has to exist, so that deleting, moving or copying it would succeed if the refusal did
  // not come first.
  write("f", "x");
  const char *calls[] = {
      "copyfile(\"%/f\", \"%/g\")", "movefile(\"%/f\", \"%/g\")", "deletefile(\"%/f\")", "mkdir(\"%/d\")",
      "utime(\"%/f\")",             "stat(\"%/f\")",              "stat(1)",             "directory(\"%\")",
      "readFileLines(\"%/f\")",
  };
  for (const char *call : calls) {
    // A fixture with its configuration untouched is used here because run would turn secure mode
    // off.
    ParseFixture fixture;
    EXPECT_EQ(runPageIn(fixture, page(std::string("<? ") + call + ">")),
              "|error: 1/4 function not allowed in secure mode")
        << call;
  }
  // The error text alone would not show that nothing was done beforehand, so the directory is
  // checked for traces: f neither moved nor deleted, g and d not created.
  EXPECT_EQ(read("f"), "x");
  EXPECT_FALSE(fs::exists(dir / "g"));
  EXPECT_FALSE(fs::exists(dir / "d"));
}

} // namespace
