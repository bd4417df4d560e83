// <shell>: the command line from the content, run without a shell, its
// standard output copied into the page, the temporary file gone afterwards
// on every path, and the waiter that ends a program outliving its limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "mail/mail_pages.h"
#include "mail/shell_process.h"

namespace {

// Runs pages containing a shell tag and compares their whole output, then calls runCommand and
// commandWords directly. The fixture gives every page test a temporary directory, which page()
// sets as shelltemp, and TearDown fails the test if anything is left in it, so success and error
// paths are checked for cleanup alike. The waiter test brings its own descriptor, because
// runCommand writes to a file and not to a page.
class ShellTag : public testing::Test {
protected:
  std::filesystem::path temp;
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    temp = std::filesystem::temp_directory_path() / ("korvex-shelltemp-" + std::to_string(getpid()));
    std::filesystem::create_directories(temp);
  }
  void TearDown() override {
    // Must come before remove_all, which would erase the evidence. A test that makes files here
    // has to delete them itself, as the w.txt case does with rm.
    EXPECT_TRUE(std::filesystem::is_empty(temp)) << "a temporary file was left in " << temp;
    std::filesystem::remove_all(temp);
  }
  std::string page(std::string_view text, const char *secure = "off") {
    return runOpenPage(text, [&](Configuration &c) {
      setOptionFromText(c, Option::Shelltemp, temp.string());
      // runOpenPage turns secure off before it calls this function, so the value set here wins and
      // a test can pass "on".
      setOptionFromText(c, Option::Secure, secure);
    });
  }
};

TEST_F(ShellTag, TheOutputOfTheProgramBecomesPageText) {
  // The numbers 1 to 2000 with their line feeds make 18 + 270 + 3600 + 5005 = 8893 bytes.
  std::string numbers;
  for (int i = 1; i <= 2000; ++i) numbers += std::to_string(i) + "\n";
  // printf repeats its format for each word, so the brackets show where the words were split. The
  // result with a zero byte needs its length of 3 spelled out, or the expected string would end
  // after "a".
  const std::pair<std::string, std::string> cases[] = {
      {"a<shell>echo hi</shell>b", "ahi\nb"},
      // Words as a shell splits them, without expansion.
      {"<shell>printf [%s] \"a  b\" 'c \"d' e\\ f \"$HOME\" *</shell>", "[a  b][c \"d][e f][$HOME][*]"},
      {"<shell>  echo x  \n\t \n  </shell>", "x\n"},
      {"<let w = \"two words\"><shell>printf %s| '<? w>'</shell>", "two words|"},
      // Far more than one piece of the copy, and bytes as they are.
      {"<shell>seq 1 2000</shell>", numbers},
      {"<shell>printf 'a\\0b'</shell>", std::string("a\0b", 3)},
      {"<shell>true</shell>", ""},
      // The program's exit code is not looked at.
      {"<shell>sh -c 'echo out; exit 3'</shell>", "out\n"},
      {"<writefile \"" + (temp / "w.txt").string() + "\"><shell>echo inside</shell></writefile>"
       "<shell>cat " + (temp / "w.txt").string() + "</shell><shell>rm " + (temp / "w.txt").string() + "</shell>",
       "inside\n"},
  };
  for (const auto &[text, expected] : cases) EXPECT_EQ(page(text), expected) << text;
}

// Another process's command writing to this second's name keeps its file;
// this command takes a name of its own.
TEST_F(ShellTag, ANameInUseIsLeftToItsWriter) {
  std::string seconds = std::to_string(static_cast<long long>(std::time(nullptr)));
  std::filesystem::path taken[] = {temp / (seconds + ".kvx"), temp / (std::to_string(std::stoll(seconds) + 1) + ".kvx")};
  for (const auto &file : taken) std::ofstream(file) << "another's output";
  EXPECT_EQ(page("<shell>echo mine</shell>"), "mine\n");
  for (const auto &file : taken) {
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another's output") << file;
    std::filesystem::remove(file);
  }
}

TEST_F(ShellTag, AProgramThatCannotStartEndsThePage) {
  const std::string name = std::regex_replace(temp.string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
  const std::pair<std::string, std::string> cases[] = {
      {"x<shell>no-such-program-kvx  arg \n \t\n</shell>", "no-such-program-kvx  arg > " + name + "/[0-9]+\\.kvx"},
      {"x<shell>echo 'unclosed</shell>", "echo 'unclosed > " + name + "/[0-9]+\\.kvx"},
      {"x<shell> \n</shell>", " > " + name + "/[0-9]+\\.kvx"},
      // The command line is text in the message, which is HTML.
      {"x<shell>no-such-program-kvx \"<b>\"</shell>", "no-such-program-kvx &quot;&lt;b&gt;&quot; > " + name + "/[0-9]+\\.kvx"},
  };
  const int codes[] = {ENOENT, EINVAL, EINVAL, ENOENT};
  for (int i = 0; i < 4; ++i) {
    const auto &[text, command] = cases[i];
    std::regex expected("x\\|error: 1/3 error during execution of shell command: return code is " +
                        std::to_string(codes[i]) + ", command='" + command + "'");
    std::string out = page(text);
    EXPECT_TRUE(std::regex_match(out, expected)) << text << "\n" << out;
  }
}

TEST_F(ShellTag, RefusedInSecureModeBeforeTheCommandIsCollected) {
  // The content uses an unset variable. Only the secure mode error appears, so the refusal comes
  // before the content is evaluated.
  EXPECT_EQ(page("a<shell><? nothing>echo hi</shell>", "on"), "a|error: 1/3 Shell Tag not allowed in secure mode");
}

TEST_F(ShellTag, BadTemporaryDirectories) {
  std::string missing = (temp / "missing").string();
  std::string out = runOpenPage("<shell>echo hi</shell>", [&](Configuration &c) {
    setOptionFromText(c, Option::Shelltemp, missing);
  });
  // Code 2 is ENOENT, for the directory that does not exist. The file's number is not known in
  // advance, so only the text up to it is compared.
  EXPECT_NE(out.find("return code is 2, command='echo hi > " + missing + "/"), std::string::npos) << out;
  // This directory does not exist either, yet the error is about length, so the length is checked
  // before the file is opened.
  std::string longDir = temp.string() + "/" + std::string(100, 'd');
  out = runOpenPage("<shell>echo hi</shell>", [&](Configuration &c) {
    setOptionFromText(c, Option::Shelltemp, longDir);
  });
  EXPECT_NE(out.find("The temporary file name of the shell tag is too long; shorten shelltemp : " + longDir),
            std::string::npos)
      << out;
}

// The waiter, with a limit short enough for a test: what the program wrote
// until it was ended stays, the program is gone.
TEST(ShellProcess, AProgramOutlivingItsLimitIsEnded) {
  char name[] = "/tmp/korvex-waiter-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the file usable, and no name remains even if a later check fails.
  unlink(name);
  int children = childProcesses();
  auto start = std::chrono::steady_clock::now();
  // exec puts sleep in the place of sh under the same process id, so ending the started process
  // ends the sleep too. The result is 0 although the program was cut off.
  EXPECT_EQ(runCommand({"sh", "-c", "echo early; exec sleep 60"}, fd, std::chrono::milliseconds(300)), 0);
  // Thirty seconds leaves a slow machine plenty of room above the 300 ms limit, but is still below
  // the 60 seconds of an uninterrupted sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(childProcesses(), children);
  char text[16] = {};
  // Reads from offset 0 whatever position the program's writes left behind. "early\n" is 6 bytes,
  // and the byte held back keeps the text terminated.
  EXPECT_EQ(pread(fd, text, sizeof text - 1, 0), 6);
  EXPECT_STREQ(text, "early\n");
  close(fd);
}

TEST(ShellProcess, CommandWords) {
  using Words = std::vector<std::string>;
  // nullopt means the line cannot be split, unlike the empty list for a blank one. Pieces that
  // touch form one word, and a backslash is literal inside single quotes.
  const std::pair<const char *, std::optional<Words>> cases[] = {
      {"a  b\tc\n d", Words{"a", "b", "c", "d"}},
      {"'a b'\"c d\"e", Words{"a bc de"}},
      {"\"\" ''", Words{"", ""}},
      {"\"a\\\"b\\\\c\\$d\\xe\"", Words{"a\"b\\c$d\\xe"}},
      {"'a\\'", Words{"a\\"}},
      {"a\\ b c\\\nd", Words{"a b", "cd"}},
      {"end\\", Words{"end\\"}},
      {"  ", Words{}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"\"a\\\"", std::nullopt},
  };
  for (const auto &[line, words] : cases) EXPECT_EQ(commandWords(line), words) << line;
  // The explicit length carries the zero byte into the call; a plain literal would be read as just
  // "a".
  EXPECT_EQ(commandWords(std::string_view("a\0b", 3)), std::nullopt);
}

} // namespace
