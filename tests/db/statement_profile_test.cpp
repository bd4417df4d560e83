// What a profile shows of a statement: its text as the page bound it, and
// never a password, wherever the text carries one.
#include <gtest/gtest.h>

#include "db/statement_profile.h"

namespace {

TEST(StatementProfile, PasswordsAreNeverShown) {
  struct Case {
    const char *text;
    const char *shown;
  };
  const Case cases[] = {
      {"SELECT * FROM notes WHERE id = 3", "SELECT * FROM notes WHERE id = 3"},
      {"DSN=site;UID=web;PWD=s3cret;", "DSN=site;UID=web;PWD=***;"},
      {"Driver=x;Password = 'a;b' ;Port=1", "Driver=x;Password = *** ;Port=1"},
      {"ALTER USER web WITH PASSWORD 'n''ew'", "ALTER USER web WITH PASSWORD ***"},
      {"CREATE USER web IDENTIFIED BY 'x' DEFAULT", "CREATE USER web IDENTIFIED BY *** DEFAULT"},
      {"UPDATE users SET password_hash = 'h'", "UPDATE users SET password_hash = 'h'"},
      {"SELECT passwordless FROM t", "SELECT passwordless FROM t"},
      {"INSERT INTO t VALUES ('known-secret', 1)", "INSERT INTO t VALUES ('***', 1)"},
  };
  for (const Case &c : cases) EXPECT_EQ(withoutPasswords(c.text, {"known-secret", ""}), c.shown) << c.text;
}

} // namespace
