// csrf_token and csrf_valid across requests: the token lives in its session,
// is the same for every form of it, and is refused by any other session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "builtins/builtin_pages.h"
#include "core/configuration.h"

namespace {

namespace fs = std::filesystem;

class CsrfPages : public ::testing::Test {
protected:
  fs::path dir;

  void SetUp() override {
    char pattern[] = "/tmp/korvex-csrf.XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string run(const std::string &page) {
    ParseFixture fixture;
    setOptionFromText(fixture.config, Option::Sessiondir, dir.string());
    return runPageIn(fixture, page);
  }
};

std::string inQuotes(const std::string &text) { return "\"" + text + "\""; }

TEST_F(CsrfPages, TokenBelongsToItsSession) {
  std::string token = run("<? _sessioniCreate(\"s1\", \"k\")><? csrf_token()>").substr(4);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same session gives the same token and takes it back; a changed one,
  // an empty one and none are refused.
  std::string changed = token;
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  EXPECT_EQ(run("<? _sessioniOpen(\"s1\", \"k\")>|<? csrf_token()>|<? csrf_valid(" + inQuotes(token) + ")>,<? csrf_valid(" +
                inQuotes(changed) + ")>,<? csrf_valid(" + inQuotes(token.substr(0, 63)) +
                ")>,<? csrf_valid(\"\")>,<? csrf_valid(null)>"),
            "true|" + token + "|true,false,false,false,false");
  // Another session has a token of its own and refuses this one.
  std::string other = run("<? _sessioniCreate(\"s2\", \"k\")><? csrf_token()>").substr(4);
  EXPECT_NE(other, token);
  EXPECT_EQ(run("<? _sessioniOpen(\"s2\", \"k\")>|<? csrf_valid(" + inQuotes(token) + ")>,<? csrf_valid(" +
                inQuotes(other) + ")>"),
            "true|false,true");
}

TEST_F(CsrfPages, WithoutASession) {
  const PageCase cases[] = {
      {"<? csrf_token()>", "|error: 1/2 csrf_token needs an open session"},
      {"<? csrf_valid(\"x\")>", "false"},
      {"<let se._csrf_token = 5><? csrf_valid(\"5\")>", "false"},
      {"<? csrf_valid(1)>", "|error: 1/4 Parameter 1 must be of type String."},
  };
  for (const PageCase &c : cases) EXPECT_EQ(run(c.page), c.expected) << c.page;
}

// A session read and let go is not kept: a token made there would be lost.
TEST_F(CsrfPages, ReadOnlySessionCannotMakeAToken) {
  ASSERT_EQ(run("<? _sessioniCreate(\"s\", \"k\")>"), "true");
  EXPECT_EQ(run("<? _sessioniRead(\"s\", \"k\")>|<? csrf_token()>"), "true||error: 1/30 csrf_token needs an open session");
}

} // namespace
