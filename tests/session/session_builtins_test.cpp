// The session functions as pages use them: each page is a request of its
// own, the session directory a fresh temporary one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "builtins/builtin_pages.h"
#include "core/configuration.h"

namespace {

namespace fs = std::filesystem;

// Runs small pages through the interpreter and compares their output, with any error text
// appended, against the expected string. Each call of run builds a new ParseFixture and drops it
// on return, so definitions, variables and locks end with the page, and what reaches the next page
// is the files in the shared temporary directory. A typical test therefore creates a session in
// one run and opens or reads it in a later one. The file helpers look at that directory directly,
// or plant files of a chosen age in it.
class SessionPages : public ::testing::Test {
protected:
  fs::path dir;

  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/korvex-sessions.XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The default "0" leaves secure mode off, and one test passes "1" to see a refusal. The fixture
  // dies at the return, which closes any session the page left open, so consecutive calls in a
  // test do not block each other.
  std::string run(std::string_view page, const char *secure = "0") {
    ParseFixture fixture;
    setOptionFromText(fixture.config, Option::Sessiondir, dir.string());
    setOptionFromText(fixture.config, Option::Secure, secure);
    return runPageIn(fixture, page);
  }
  bool exists(const char *name) const { return fs::exists(dir / name); }
  std::string contents(const char *name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A file of that name, last written `minutes` ago.
  void fileAged(const char *name, long minutes) const {
    // The temporary stream is flushed and closed at the end of this statement. The time has to be
    // set after that, because a later write would move it back to now.
    std::ofstream(dir / name) << "x";
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - minutes * 60;
    times[0].tv_usec = times[1].tv_usec = 0;
    utimes((dir / name).c_str(), times);
  }
};

TEST_F(SessionPages, SharingAndCyclesSurviveTwoRequests) {
  // se.a.s and se.b are the same tuple, and se.a.self points back to se.a. A format that copied
  // tuples by value would split the first pair and never finish on the second.
  EXPECT_EQ(run("<let shared = emptytuple><let shared.n = 1>"
                "<let se.a = emptytuple><let se.a.s = shared><let se.b = shared>"
                "<let se.a.self = se.a><let se.name = \"Ann\">"
                "<? sessioniCreate(\"s1\", \"shop\")>"),
            "true");
  ASSERT_TRUE(exists("s1"));
  // Changing the shared tuple through one path shows through the other;
  // the cycle leads back to the same tuple.
  EXPECT_EQ(run("<? _sessioniOpen(\"s1\", \"shop\")>,<let se.b.n = 7><? se.a.s.n>,<? se.a.self.self.s.n>,"
                "<? se.name>,<? _sessioniClose(\"shop\")>"),
            "true,7,7,Ann,true");
  // The 7 written by the second request is read here, and setting 8 through se.a.s shows in se.b,
  // so the sharing also outlasts the rewrite at Close.
  EXPECT_EQ(run("<? sessioniRead(\"s1\", \"shop\")>,<? se.a.s.n>,<let se.a.s.n = 8><? se.b.n>"), "true,7,8");
}

TEST_F(SessionPages, AnObjectKeepsItsClassAcrossRequests) {
  // Both pages begin with this text because a class definition does not outlive its request. The
  // restored tuple has to find the class of the same name in the new one.
  const char *classes = "<defclass point><inherit><def show><return this.x></def></defclass>";
  EXPECT_EQ(run(std::string(classes) + "<let se.p = setclass(emptytuple, \"point\")><let se.p.x = 3>"
                                       "<? _sessioniCreate(\"obj\", \"app\")>"),
            "true");
  EXPECT_EQ(run(std::string(classes) + "<? _sessioniOpen(\"obj\", \"app\")>,<? class(se.p)>,<? se.p.show()>"),
            "true,point,3");
}

TEST_F(SessionPages, AClosureComesBackWithoutItsCode) {
  EXPECT_EQ(run("<defenv e><let se.c = defbody><defbody se.c></defenv><e>run</e>"
                "<? _sessioniCreate(\"c\", \"k\")>"),
            "runtrue");
  EXPECT_EQ(run("<defenv e><defbody se.c></defenv><? _sessioniOpen(\"c\", \"k\")>"
                "<? isnull(se.c)><e>again</e>"),
            "truefalse|error: 1/12 Closure must not be passed thru session mode.");
}

TEST_F(SessionPages, OpenReadCloseAbortAndTheirResults) {
  EXPECT_EQ(run("<? _sessioniOpen(\"none\", \"k\")>,<? _sessioniRead(\"none\", \"k\")>,<? _sessioniClose(\"k\")>,"
                "<? _sessioniAbort()>"),
            "false,false,false,true");
  EXPECT_FALSE(exists("none"));

  // These 66 bytes are more than a full header, so the refusal comes from the content and not from
  // a short read. Open and Read both answer false without ending the page, and the file stays as
  // it was.
  std::ofstream(dir / "junk") << "not a session file at all, longer than a header of fifty-two bytes";
  EXPECT_EQ(run("<? _sessioniOpen(\"junk\", \"k\")>"), "false");
  EXPECT_EQ(run("<? _sessioniRead(\"junk\", \"k\")>"), "false");
  EXPECT_EQ(contents("junk"), "not a session file at all, longer than a header of fifty-two bytes");

  ASSERT_EQ(run("<let se.v = 1><? _sessioniCreate(\"s\", \"k\")>"), "true");
  // Aborted: the change is not written; read only: nothing is written either.
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")><let se.v = 2><? _sessioniClose(\"k\")><? _sessioniAbort()>"),
            "truetruetrue");
  // Read does not leave a session open for writing, so Close has nothing to write and answers
  // false.
  EXPECT_EQ(run("<? _sessioniRead(\"s\", \"k\")><let se.v = 3><? _sessioniClose(\"k\")>"), "truefalse");
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")>:<? se.v>"), "true:1");
}

TEST_F(SessionPages, ARewriteShorterThanTheOldFileLeavesNothingBehind) {
  ASSERT_EQ(run("<let se.long = \"" + std::string(5000, 'x') + "\"><? _sessioniCreate(\"s\", \"k\")>"), "true");
  std::uintmax_t before = fs::file_size(dir / "s");
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")><let se.long = \"y\"><? _sessioniClose(\"k\")>"), "truetrue");
  // The text shrinks from 5000 characters to 1, about 4999 bytes less, so the bound of 4900 leaves
  // some slack. Without cutting the file at its new end the size would not drop at all.
  EXPECT_LT(fs::file_size(dir / "s"), before - 4900);
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")><? se.long>"), "truey");
}

TEST_F(SessionPages, TheApplicationKeyIsCheckedCutTo19) {
  // The key has 25 letters, and the header keeps the first 19, a to s. The given key is compared
  // uncut: the 19-letter form matches, while the very key used for Create is refused.
  ASSERT_EQ(run("<? _sessioniCreate(\"s\", \"abcdefghijklmnopqrstuvwxy\")>"), "true");
  EXPECT_EQ(run("<? _sessioniRead(\"s\", \"abcdefghijklmnopqrs\")>"), "true");
  EXPECT_EQ(run("<? _sessioniRead(\"s\", \"abcdefghijklmnopqrstuvwxy\")>"),
            "|error: 1/4 Security check, wrong session application.");
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"other\")>"), "|error: 1/4 Security check, wrong session application.");
}

TEST_F(SessionPages, NamesAndArgumentsAreChecked) {
  // In these messages 1/4 is line and column, the start of the call behind "<? ". No file "s"
  // exists here, yet a null key gives an error and not false, so argument types are checked before
  // the file is looked up.
  const PageCase cases[] = {
      {"<? _sessioniOpen(\"../s\", \"k\")>", "|error: 1/4 Sessionfilename may not contain .."},
      {"<? _sessioniRead(\"a/../../s\", \"k\")>", "|error: 1/4 Sessionfilename may not contain .."},
      {"<? _sessioniOpen(\"/etc/passwd\", \"k\")>", "|error: 1/4 Sessionfilename can not be an absolute path."},
      {"<? _sessioniOpen(1, \"k\")>", "|error: 1/4 Sessionfilename must be a String"},
      {"<? _sessioniRead(\"s\", null)>", "|error: 1/4 Sessionappkey must be a String"},
      {"<? _sessioniClose(2)>", "|error: 1/4 Sessionappkey must be a String"},
      {"<? _sessioniCreate(emptytuple, \"k\")>", "|error: 1/4 Sessionfilename must be a String"},
      {"<? _sessioniDelete(1, \"*\", 0)>", "|error: 1/4 session dir must be a String"},
      {"<? _sessioniDelete(\"/tmp\", 1, 0)>", "|error: 1/4 session file pattern must be a String"},
      {"<? _sessioniDelete(\"/tmp\", \"*\", \"1\")>",
       "|error: 1/4 hours that must have been passed since last write access to session file must be an Integer"},
      {"<? _sessionsetthis(1)>", "|error: 1/4 Parameter 1 must be of type Tuple."},
  };
  for (const PageCase &c : cases) EXPECT_EQ(run(c.page), c.expected) << c.page;
  // With 0 hours age protects no file, so the refusal has to come before the directory is touched.
  EXPECT_EQ(run("<? _sessioniDelete(\"/tmp\", \"*\", 0)>", "1"), "|error: 1/4 function not allowed in secure mode");
  // A name that is refused at the end of the page still ends it with the error.
  EXPECT_EQ(run("<? _sessioniCreate(\"../x\", \"k\")>"), "true|error: Sessionfilename may not contain ..");
}

TEST_F(SessionPages, DeleteByAge) {
  const long minutes[] = {0, 59, 61, 24 * 60};
  const char *names[] = {"sess_now", "sess_59", "sess_61", "sess_day"};
  for (int i = 0; i < 4; ++i) fileAged(names[i], minutes[i]);
  fileAged("other_61", 61);
  // The quotes make the directory a string literal of the page, which lets the last case append
  // "/missing" with the page's own +.
  std::string d = "\"" + dir.string() + "\"";
  // A day is 25 hours of 61 minutes in the units of the rule: 24 hours is
  // too young to go, a day by the calendar old enough.
  EXPECT_EQ(run("<? _sessioniDelete(" + d + ", \"sess_*\", 25)>"), "1");
  EXPECT_FALSE(exists("sess_day"));
  // The limit lies between 59 and 61 minutes. Each call works on what the earlier ones left:
  // sess_day is gone already, so sess_61 is the one file counted, and the call with 0 then takes
  // sess_59 and sess_now. other_61 is just as old but does not match the pattern.
  EXPECT_EQ(run("<? sessioniDelete(" + d + ", \"sess_*\", 1)>"), "1");
  EXPECT_TRUE(exists("sess_59"));
  EXPECT_FALSE(exists("sess_61"));
  EXPECT_EQ(run("<? _sessioniDelete(" + d + ", \"sess_*\", 0)>"), "2");
  EXPECT_TRUE(exists("other_61"));
  EXPECT_EQ(run("<? _sessioniDelete(" + d + ", \"nothing*\", 0)>"), "0");
  // A missing directory counts as nothing deleted, not as an error.
  EXPECT_EQ(run("<? _sessioniDelete(" + d + "+\"/missing\", \"*\", 0)>"), "0");
}

TEST_F(SessionPages, SetThisMakesATupleThePageObject) {
  // The call itself prints nothing, hence the leading bar. Afterwards page and this both lead to
  // t.
  EXPECT_EQ(run("<let t = emptytuple><let t.x = 5><? _sessionsetthis(t)>|<? page.x>,<? this.x>"), "|5,5");
}

TEST_F(SessionPages, AFailedPageLeavesThePreviousFileWholeAndUnlocked) {
  ASSERT_EQ(run("<let se.v = \"kept\"><? _sessioniCreate(\"s\", \"k\")>"), "true");
  std::string before = contents("s");
  // Close answers true although nothing has been written yet: the file is replaced after the page
  // has run to its end, so the later division by zero still discards "lost".
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")><let se.v = \"lost\"><? _sessioniClose(\"k\")><? 1 / 0>"),
            "truetrue|error: 1/77 Division by zero");
  EXPECT_EQ(contents("s"), before);
  // The lock went with the failed request: the next one opens at once.
  EXPECT_EQ(run("<? _sessioniOpen(\"s\", \"k\")><? se.v>"), "truekept");
}

} // namespace
