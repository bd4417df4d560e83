// Rows as the pages see them, from SQLite and PostgreSQL through the real
// driver manager: value types by SQL type, long text in pieces, blanks of
// CHAR columns, NULLs and binary data.
#include <gtest/gtest.h>

#include <string>

#include "db/databases.h"

namespace {

class Rows : public BackendTest {
protected:
  std::string page(const std::string &text) { return runDbPage(*db, text); }
  // One value of the row, with its type: I, R, S, B or N.
  std::string typed(const std::string &table, const std::string &expression) {
    return page("<def k v><if isnull(v)>N</if><if isinteger(v)>I</if><if isreal(v)>R</if><if isstring(v)>S</if>"
                "<if isbool(v)>B</if></def><dbquery q>select " +
                expression + " AS v from " + table + "<db row><k v=q.v>:<? q.v>|</dbquery>");
  }
};

TEST_P(Rows, ValueTypesFollowTheSqlType) {
  execSql(*db, "DROP TABLE IF EXISTS kinds");
  execSql(*db, "CREATE TABLE kinds (i INTEGER, s SMALLINT, big BIGINT, d DOUBLE PRECISION, r REAL, "
               "price DECIMAL(10,2), n NUMERIC(12,3), name VARCHAR(20))");
  execSql(*db, "INSERT INTO kinds VALUES (7, -3, 123456, 2.5, 0.25, 12.50, 1.125, 'x')");
  execSql(*db, "INSERT INTO kinds VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  EXPECT_EQ(typed("kinds", "i"), "I:7|N:|");
  EXPECT_EQ(typed("kinds", "s"), "I:-3|N:|");
  EXPECT_EQ(typed("kinds", "big"), "I:123456|N:|");
  EXPECT_EQ(typed("kinds", "d"), "R:2.500000|N:|");
  EXPECT_EQ(typed("kinds", "r"), "R:0.250000|N:|");
  EXPECT_EQ(typed("kinds", "name"), "S:x|N:|");
  // Exact numbers keep their digits as text (SQLite stores them as reals).
  EXPECT_EQ(typed("kinds", "price"), postgres() ? "S:12.50|N:|" : "S:12.5|N:|");
  EXPECT_EQ(typed("kinds", "n"), postgres() ? "S:1.125|N:|" : "R:1.125000|N:|");
}

TEST_P(Rows, LongTextArrivesWholeInPieces) {
  execSql(*db, "DROP TABLE IF EXISTS notes");
  execSql(*db, "CREATE TABLE notes (id INTEGER, note VARCHAR(65535))");
  std::string value;
  for (int i = 0; value.size() < 65535; ++i) value += std::to_string(i % 10);
  value.resize(65534);
  value += "!";
  execSql(*db, "INSERT INTO notes VALUES (1, '" + value + "')");
  execSql(*db, "INSERT INTO notes VALUES (2, 'short')");
  execSql(*db, "INSERT INTO notes VALUES (3, '" + value.substr(0, 5000) + "')");
  // The buffer grown for the long row serves the rows after it.
  EXPECT_EQ(page("<dbquery q>select id, note from notes order by id<db row><? q.id>:<? len(q.note)>:"
                 "<? right(q.note, 3)>|</dbquery>"),
            "1:65535:23!|2:5:ort|3:5000:789|");
  std::string whole = page("<dbquery q>select note from notes where id = 1<db row><? q.note></dbquery>");
  EXPECT_EQ(whole, value);
}

TEST_P(Rows, CharColumnsLoseTrailingBlanksVarcharKeepsThem) {
  execSql(*db, "DROP TABLE IF EXISTS blanks");
  execSql(*db, "CREATE TABLE blanks (c CHAR(10), v VARCHAR(10))");
  execSql(*db, "INSERT INTO blanks VALUES ('ab', 'ab  ')");
  EXPECT_EQ(page("<dbquery q>select c, v from blanks<db row>[<? q.c>]<? len(q.c)>[<? q.v>]<? len(q.v)></dbquery>"),
            "[ab]2[ab  ]4");
}

TEST_P(Rows, BinaryColumnsArriveAsHexadecimalText) {
  execSql(*db, "DROP TABLE IF EXISTS bin");
  execSql(*db, postgres() ? "CREATE TABLE bin (b BYTEA)" : "CREATE TABLE bin (b BLOB)");
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += "0a1b";
  execSql(*db, postgres() ? "INSERT INTO bin VALUES ('\\x" + bytes + "'::bytea)"
                          : "INSERT INTO bin VALUES (x'" + bytes + "')");
  std::string out = page("<dbquery q>select b from bin<db row><? isstring(q.b)>:<? tolower(q.b)></dbquery>");
  EXPECT_EQ(out.substr(0, 5), "true:") << out;
  EXPECT_NE(out.find(bytes), std::string::npos) << out;
}

// Rows come in blocks; a value longer than its bound buffer (SQLite keeps
// what its declared size does not allow, PostgreSQL's text has no size)
// arrives whole, and so do the rows after it, in their order.
TEST_P(Rows, AValueLongerThanItsColumnArrivesWholeInTheMiddleOfABlock) {
  execSql(*db, "DROP TABLE IF EXISTS blocks");
  execSql(*db, std::string("CREATE TABLE blocks (id INTEGER, v ") + (postgres() ? "TEXT" : "VARCHAR(8)") +
                   ", d DOUBLE PRECISION, c CHAR(4))");
  std::string expected;
  for (int id = 1; id <= 150; ++id) {
    std::size_t length = id == 70 ? 9000 : id == 71 ? 0 : id % 8;
    std::string value = id == 72 ? "NULL" : "'" + std::string(length, static_cast<char>('a' + id % 26)) + "'";
    execSql(*db, "INSERT INTO blocks VALUES (" + std::to_string(id) + ", " + value + ", " + std::to_string(id) +
                     ".5, 'x')");
    expected += std::to_string(id) + ":" + (id == 72 ? "N" : std::to_string(length)) + ":" + std::to_string(id) +
                ".500000:x|";
  }
  EXPECT_EQ(page("<let SrvMax = 500><dbquery q>select id, v, d, c from blocks order by id<db row><? q.id>:"
                 "<if isnull(q.v)>N<else><? len(q.v)></if>:<? q.d>:<? q.c>|</dbquery>"),
            expected);
  // The long value itself, byte for byte.
  EXPECT_EQ(page("<dbquery q>select v from blocks where id = 70<db row><? q.v></dbquery>"), std::string(9000, 's'));
}

TEST_P(Rows, ColumnsAreNamedAfterTheirNamesAndKeepTheirOrder) {
  EXPECT_EQ(page("<dbquery q>select 1 AS one, 'two' AS second<dbhead>[<fname>]<dbcolumn>(<field>)</dbquery>"),
            "[one][second](1)(two)");
}

INSTANTIATE_TEST_SUITE_P(Backends, Rows, testing::Values("sqlite", "postgresql"));

} // namespace
