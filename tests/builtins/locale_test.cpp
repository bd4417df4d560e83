// gl.lang and case conversion: letters beyond ASCII convert by the locale
// the page names, for the conversion only. The test compiles a Latin-1
// locale into a directory of its own (LOCPATH), so the machine needs the
// locale sources (Debian package "locales") but no generated locales.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "builtin_pages.h"
#include "builtins/locale.h"

namespace {

constexpr char kLatin1[] = "de_DE.ISO-8859-1";

class LanguageLocale : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    directory_ = std::filesystem::temp_directory_path() / ("korvex-locales-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory_);
    std::string command = "localedef -i de_DE -f ISO-8859-1 " + (directory_ / kLatin1).string() + " >/dev/null 2>&1";
    available_ = std::system(command.c_str()) == 0;
    setenv("LOCPATH", directory_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("LOCPATH");
    std::filesystem::remove_all(directory_);
  }
  void SetUp() override {
    if (!available_) GTEST_SKIP() << "localedef could not build " << kLatin1;
  }

  static inline std::filesystem::path directory_;
  static inline bool available_ = false;
};

std::string ctypeNow() { return std::setlocale(LC_CTYPE, nullptr); }

TEST_F(LanguageLocale, CaseConversionFollowsTheLanguage) {
  std::string before = ctypeNow();
  const PageCase cases[] = {
      // 228 and 196 are a-umlaut and A-umlaut in Latin-1
      {"<let gl.lang = \"de_DE.ISO-8859-1\"><? asc(toupper(chr(228)))>,<? asc(tolower(chr(196)))>", "196,228"},
      {"<? asc(toupper(chr(228)))>", "228"},
      {"<let gl.lang = \"xx_NOWHERE\"><? asc(toupper(chr(228)))>,<? toupper(\"a\")>", "228,A"},
      {"<let gl.lang = 7><? asc(toupper(chr(228)))>", "228"},
      // a local variable of that name is not the page's language
      {"<let lang = \"de_DE.ISO-8859-1\"><? asc(toupper(chr(228)))>", "228"},
  };
  expectPages(cases);
  EXPECT_EQ(ctypeNow(), before) << "the locale is restored after each conversion";
}

TEST_F(LanguageLocale, LocaleFromLangAndRestore) {
  ParseFixture fixture;
  RequestContext &ctx = fixture.context();
  std::string before = ctypeNow();

  LocaleChange none = localeFromLang(ctx, LC_CTYPE);
  EXPECT_EQ(none.current, nullptr) << "no gl.lang";
  ASSERT_NE(none.previous, nullptr);
  EXPECT_EQ(std::string(none.previous), before);

  Field *lang = findOrAddField(ctx, ctx.interp->globalScope.tuple, internIdent(ctx, "lang"));
  lang->value = stringValue(const_cast<char *>(kLatin1), sizeof kLatin1 - 1);
  LocaleChange set = localeFromLang(ctx, LC_CTYPE);
  ASSERT_NE(set.current, nullptr);
  EXPECT_EQ(std::string(set.current), kLatin1);
  EXPECT_EQ(ctypeNow(), kLatin1);
  restoreLocale(LC_CTYPE, set.previous);
  EXPECT_EQ(ctypeNow(), before);

  {
    LangLocale scoped(ctx, LC_CTYPE);
    EXPECT_TRUE(scoped.switched());
    EXPECT_EQ(ctypeNow(), kLatin1);
  }
  EXPECT_EQ(ctypeNow(), before);
}

// Day and month names follow gl.lang for strftime and strptime; LC_TIME is
// back to what it was after each call.
TEST_F(LanguageLocale, DateNamesFollowTheLanguage) {
  std::string before = std::setlocale(LC_TIME, nullptr);
  const PageCase cases[] = {
      {"<let gl.lang = \"de_DE.ISO-8859-1\"><? strftime(\"%A %B\", gmtime(0))>", "Donnerstag Januar"},
      {"<? strftime(\"%A %B\", gmtime(0))>", "Thursday January"},
      {"<let gl.lang = \"xx_NOWHERE\"><? strftime(\"%A\", gmtime(0))>", "Thursday"},
      {"<let gl.lang = \"de_DE.ISO-8859-1\"><let t = 0><? strptime(\"Dezember 2024\", \"%B %Y\", t)> <? t.mon>",
       "13 11"},
      {"<let t = 0><? isnull(strptime(\"Dezember\", \"%B\", t))>", "true"},
  };
  expectPages(cases);
  EXPECT_EQ(std::string(std::setlocale(LC_TIME, nullptr)), before) << "the locale is restored after each call";
}

} // namespace
