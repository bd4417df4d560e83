// Interning identifiers, and the predefined ones every request starts with.
#include <gtest/gtest.h>

#include <string>

#include "builtins/registry.h"
#include "core/idents.h"
#include "core/predefined_idents.h"
#include "support/request_fixture.h"

namespace {

class Idents : public ::testing::Test, public RequestFixture {
protected:
  Ident intern(std::string_view text) { return internIdent(context(), text); }
  std::string spelling(Ident id) {
    const char *text = identText(context(), id);
    return text ? text : "(none)";
  }
};

TEST(IdentBucket, Formula) {
  auto expected = [](unsigned last, unsigned first, unsigned n) { return (last * 11 + first + n * 26) % 256; };
  struct Case {
    std::string text;
    unsigned bucket;
  } cases[] = {
      {"", 0},
      {"a", expected('A', 'A', 1)},
      {"Foo", expected('O', 'F', 3)},
      {"fOO", expected('O', 'F', 3)},
      {"x_1", expected('1', 'X', 3)},
      {"\xe4z\xfc", expected(0xfc, 0xe4, 3)}, // bytes above 127 hash as themselves
      {std::string(300, 'q'), expected('Q', 'Q', 300)},
  };
  for (const Case &c : cases) EXPECT_EQ(identBucket(c.text.data(), c.text.size()), c.bucket) << c.text;
}

TEST_F(Idents, SpellingsDifferingInAsciiCaseAreOneIdentifierWithTheFirstSpelling) {
  Ident foo = intern("Foo");
  EXPECT_EQ(intern("FOO"), foo);
  EXPECT_EQ(intern("foo"), foo);
  EXPECT_EQ(spelling(foo), "Foo");
  EXPECT_EQ(identLength(context(), foo), 3u);
}

TEST_F(Idents, OnlyAsciiLettersFold) {
  struct Case {
    const char *a, *b;
  } distinct[] = {
      {"\xe4", "\xc4"}, // Latin-1 a-umlaut and A-umlaut
      {"a[", "a{"},     // 0x5B and 0x7B differ by the case bit but are no letters
      {"a@", "a`"},
      {"ab", "abc"},
      {"a_b", "a-b"},
  };
  for (const Case &c : distinct) EXPECT_NE(intern(c.a), intern(c.b)) << c.a << " / " << c.b;
}

TEST_F(Idents, NumbersAreGivenOutInOrderAfterThePredefinedOnes) {
  Ident first = intern("alpha");
  // the built-ins' names come between
  EXPECT_EQ(first, static_cast<Ident>(idPredefinedEnd + builtinCount(context())));
  EXPECT_EQ(intern("beta"), first + 1);
  EXPECT_EQ(intern("ALPHA"), first);
  EXPECT_EQ(intern("gamma"), first + 2);
}

TEST_F(Idents, SameBucketSpellingsChainNewestFirst) {
  // Same first and last letter and length: same bucket.
  Ident older = intern("kxq");
  Ident newer = intern("kyq");
  unsigned bucket = identBucket("kxq", 3);
  ASSERT_EQ(identBucket("kyq", 3), bucket);
  EXPECT_NE(older, newer);
  const IdentTable &table = *ctx->idents;
  EXPECT_EQ(table.buckets[bucket], newer);
  EXPECT_EQ(table.entries[newer]->nextInBucket, older);
  EXPECT_EQ(intern("KXQ"), older); // found behind the newer entry
  EXPECT_EQ(spelling(newer), "kyq");
}

TEST_F(Idents, EmptyAndUnknown) {
  Ident empty = intern("");
  EXPECT_NE(empty, kNoIdent);
  EXPECT_EQ(intern(""), empty);
  EXPECT_EQ(spelling(empty), "");
  EXPECT_EQ(identText(context(), kNoIdent), nullptr);
  EXPECT_EQ(identText(context(), 60000), nullptr);
  EXPECT_EQ(identLength(context(), 60000), 0u);
}

TEST_F(Idents, SpellingsMayHoldAnyBytesAndAnyLength) {
  std::string nul("a\0b", 3);
  std::string longName(70000, 'n'); // longer than 16 bits can count
  Ident a = intern(nul);
  Ident b = intern(longName);
  EXPECT_NE(a, intern("a"));
  EXPECT_EQ(identLength(context(), a), 3u);
  EXPECT_EQ(identLength(context(), b), 70000u);
  // Same bucket, and the same length cut to 16 bits: still another name.
  EXPECT_NE(intern(std::string(70000 - 65536, 'n')), b);
}

TEST_F(Idents, TheTableGrowsPastItsFirstArray) {
  std::vector<Ident> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back(intern("name" + std::to_string(i)));
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(intern("NAME" + std::to_string(i)), ids[i]);
    ASSERT_EQ(spelling(ids[i]), "name" + std::to_string(i));
  }
}

TEST_F(Idents, ResetStartsTheNumbersAgain) {
  Ident x = intern("x");
  resetIdents(context());
  EXPECT_EQ(identText(context(), x), nullptr);
  EXPECT_EQ(intern("y"), 1);
  resetIdents(context());
  internPredefinedIdents(context());
  EXPECT_EQ(intern("srvhost"), idSrvHost);
}

TEST_F(Idents, MoreThan65535IdentifiersEndTheRequest) {
  int interned = 0;
  EXPECT_THROW(
      for (;;) {
        intern("v" + std::to_string(interned));
        ++interned;
      },
      RequestAborted);
  EXPECT_EQ(interned, 65535 - (idPredefinedEnd - 1) - static_cast<int>(builtinCount(context())));
  EXPECT_NE(errorLog().find("korvex request exited: Fatal error Too many identifiers"), std::string::npos)
      << errorLog();
}

TEST_F(Idents, PredefinedIdentifiersHaveTheirFixedNumbers) {
  EXPECT_EQ(ctx->idents->count, static_cast<std::size_t>(idPredefinedEnd - 1) + builtinCount(context()));
  for (Ident id = 1; id < idPredefinedEnd; ++id) {
    ASSERT_STREQ(identText(context(), id), predefinedSpelling(id)) << id;
    ASSERT_EQ(intern(predefinedSpelling(id)), id);
  }
  struct Case {
    Ident id;
    const char *spelling;
  } cases[] = {
      {idSrvHost, "SrvHost"},          {idSrvHttpAccept, "Srv_Http_Accept"}, {idSrvDebug, "SrvDebug"},
      {idHead, "head"},                {idContentType, "Content-type"},      {idUnderscoreInit, "_Init"},
      {idObject, "Object"},            {idFELD11, "FELD11"},                 {idSrvPid, "SrvPid"},
  };
  for (const Case &c : cases) EXPECT_STREQ(identText(context(), c.id), c.spelling);
  EXPECT_EQ(idSrvHost, 1);
  EXPECT_EQ(idHead, idSrvDebug + 1); // the other names follow the variables
}

TEST_F(Idents, PredefinedVariablesAreOneRange) {
  for (const char *name : {"SrvHost", "Srv_Http_Accept", "SrvFileName", "SrvKorvexVersion", "SrvDebug", "srvdate"})
    EXPECT_TRUE(isPredefinedVariable(intern(name))) << name;
  for (const char *name : {"SrvPid", "SrvMax", "ff", "page", "mine"})
    EXPECT_FALSE(isPredefinedVariable(intern(name))) << name;
}

} // namespace
