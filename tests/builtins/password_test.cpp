// password_hash and password_verify through compiled pages, and against
// PHP's password_hash and password_verify run beside them: hashes made by
// either are checked by the other.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "builtin_pages.h"

namespace {

// What a PHP script prints; the password and the hash reach it through the
// environment, so no quoting stands between them.
std::string php(const std::string &script, const std::string &password, const std::string &hash = "") {
  setenv("KVX_PASSWORD", password.c_str(), 1);
  setenv("KVX_HASH", hash.c_str(), 1);
  std::string command = "php -n -r '" + script + "'";
  FILE *out = popen(command.c_str(), "r");
  if (!out) return "(php did not start)";
  std::string text;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  pclose(out);
  return text;
}

std::string phpHash(const char *algorithm, const std::string &password) {
  return php("echo password_hash(getenv(\"KVX_PASSWORD\"), " + std::string(algorithm) + ");", password);
}

bool phpVerifies(const std::string &password, const std::string &hash) {
  return php("echo password_verify(getenv(\"KVX_PASSWORD\"), getenv(\"KVX_HASH\")) ? \"yes\" : \"no\";", password,
             hash) == "yes";
}

std::string inQuotes(const std::string &text) { return "\"" + text + "\""; }

const char kPassword[] = "Grüße 日本 😀 pass";
const char kArgon2idStart[] = "$argon2id$v=19$m=65536,t=4,p=1$";

TEST(PasswordBuiltins, HashAndVerify) {
  const PageCase cases[] = {
      {"<let h = password_hash(\"geheim\")><? left(h, 31)>|<? password_verify(\"geheim\", h)>,"
       "<? password_verify(\"Geheim\", h)>,<? password_verify(\"geheim\" + chr(0), h)>",
       "$argon2id$v=19$m=65536,t=4,p=1$|true,false,false"},
      // a fresh salt every time
      {"<let a = password_hash(\"x\")><let b = password_hash(\"x\")><? a == b>,<? password_verify(\"x\", b)>",
       "false,true"},
      {"<let h = password_hash(\"\")><? password_verify(\"\", h)>,<? password_verify(\" \", h)>", "true,false"},
      // what is not a hash of the two forms matches nothing
      {"<let h = password_hash(\"x\")><? password_verify(\"x\", left(h, len(h) - 2))>,"
       "<? password_verify(\"x\", h + chr(0))>,<? password_verify(\"x\", \"\")>,<? password_verify(\"x\", \"x\")>",
       "false,false,false,false"},
      {"<? password_verify(\"x\", crypt(\"x\", \"$6$saltsalt$\"))>,<? password_verify(\"x\", crypt(\"x\", \"$1$salt$\"))>",
       "false,false"},
      {"<? password_hash(1)>", "|error: 1/4 Parameter 1 must be of type String."},
      {"<? password_verify(\"a\", null)>", "|error: 1/4 Parameter 2 must be of type String."},
      {"<? password_verify(1, \"a\")>", "|error: 1/4 Parameter 1 must be of type String."},
  };
  expectPages(cases);
}

// Users stored by a PHP site log in unchanged: its bcrypt ($2y$, and the
// same hash as $2b$) and Argon2id hashes.
TEST(PasswordBuiltins, VerifiesHashesMadeByPhp) {
  std::string bcrypt = phpHash("PASSWORD_BCRYPT", kPassword);
  ASSERT_EQ(bcrypt.substr(0, 7), "$2y$10$");
  std::string bcrypt2b = "$2b$" + bcrypt.substr(4);
  std::string argon2id = phpHash("PASSWORD_ARGON2ID", kPassword);
  ASSERT_EQ(argon2id.substr(0, 10), "$argon2id$");
  for (const std::string &hash : {bcrypt, bcrypt2b, argon2id}) {
    std::string page = "<? password_verify(" + inQuotes(kPassword) + ", " + inQuotes(hash) + ")>,<? password_verify(" +
                       inQuotes("Grüsse 日本 😀 pass") + ", " + inQuotes(hash) + ")>";
    EXPECT_EQ(runPage(page), "true,false") << hash;
  }
  // bcrypt reads up to a NUL: a password that only starts with the right one
  // must not pass
  std::string page = "<? password_verify(" + inQuotes(kPassword) + " + chr(0) + \"more\", " + inQuotes(bcrypt) + ")>";
  EXPECT_EQ(runPage(page), "false");
}

TEST(PasswordBuiltins, PhpVerifiesOurHashes) {
  std::string hash = runPage("<? password_hash(" + inQuotes(kPassword) + ")>");
  ASSERT_EQ(hash.substr(0, sizeof kArgon2idStart - 1), kArgon2idStart);
  EXPECT_TRUE(phpVerifies(kPassword, hash));
  EXPECT_FALSE(phpVerifies("Grüße 日本 😀 Pass", hash));
}

} // namespace
