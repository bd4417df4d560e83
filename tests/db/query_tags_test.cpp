// <dbquery> and <dbupdate> in pages: the order and counts of the sections,
// the row and nesting limits, break and return, the query variable, the
// current column, host variables, the SQL literal form and read-only data.
#include <gtest/gtest.h>

#include <string>

#include "db/databases.h"

namespace {

// Three rows of two columns.
constexpr char kPeople[] = "select id, name from people order by id";

// The people table is built anew before each test, so row counts and ids in the tests start from
// the same three rows. Tests that insert pick ids from 10 upward to stay clear of these.
class QueryTags : public BackendTest {
protected:
  void SetUp() override {
    BackendTest::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function alone. Without this check the code
    // below would run with db still null.
    if (IsSkipped()) return;
    // The table outlives a test in the backend's database, so what the previous test left has to
    // go first.
    execSql(*db, "DROP TABLE IF EXISTS people");
    execSql(*db, "CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40), note VARCHAR(200))");
    execSql(*db, "INSERT INTO people VALUES (1, 'Ann', NULL)");
    execSql(*db, "INSERT INTO people VALUES (2, 'Bob', NULL)");
    execSql(*db, "INSERT INTO people VALUES (3, 'Cy', NULL)");
  }
  std::string page(const std::string &text) { return runDbPage(*db, text); }
  // Each pair is a page text and the exact output expected for it. The pairs run in order against
  // the same table, and a mismatch is reported with its page text without stopping the rest.
  void expectPages(std::initializer_list<std::pair<std::string, std::string>> cases) {
    for (const auto &[text, expected] : cases) EXPECT_EQ(page(text), expected) << text;
  }
};

// Each section prints one letter, so the output spells the order in which the sections ran. Three
// rows of two columns give T, HH (once per column), B, then RCCE per row with S between rows, and
// F at the end. An empty result prints Y alone, without T or F. The text also closes the query, so
// it goes directly after the select.
constexpr char kAllSections[] = "<dbtop>T<dbhead>H<dbbody>B<dbsep>S<db rowbegin>R<dbcolumn>C<dbrowend>E<dbfoot>F"
                                "<dbempty>Y</dbquery>";

TEST_P(QueryTags, SectionsRunInTheirOrderAndCounts) {
  expectPages({
      {std::string("<dbquery q>") + kPeople + kAllSections, "THHBRCCESRCCESRCCEF"},
      {std::string("<dbquery q>select * from people where id > 5") + kAllSections, "Y"},
      {std::string("<dbquery q>") + kPeople + "</dbquery>", ""},
      // The sections see the row under the query's name.
      {std::string("<dbquery q>") + kPeople + "<dbsep>, <db row><? q.id>=<? q.name></dbquery>", "1=Ann, 2=Bob, 3=Cy"},
  });
}

// An integer, or a string holding one, sets the limit. Zero, negative and fractional values fall
// back to 200 rows. The foot section still runs when the limit cuts the walk short, hence 12F.
TEST_P(QueryTags, SrvMaxLimitsTheRows) {
  // 250 rows are more than the fallback of 200 and fewer than 1000, so the counts tell a fallback
  // from a result that was read to its end.
  const std::string many = "with recursive c(x) as (select 1 union all select x + 1 from c where x < 250) select x "
                           "from c";
  expectPages({
      {std::string("<let SrvMax = 2><dbquery q>") + kPeople + "<db row><? q.id><dbfoot>F</dbquery>", "12F"},
      {"<let SrvMax = \"2\"><let n = 0><dbquery q>" + many + "<db row><let n = n + 1></dbquery><? n>", "2"},
      {"<let SrvMax = \"0\"><let n = 0><dbquery q>" + many + "<db row><let n = n + 1></dbquery><? n>", "200"},
      {"<let SrvMax = -4><let n = 0><dbquery q>" + many + "<db row><let n = n + 1></dbquery><? n>", "200"},
      {"<let SrvMax = 2.5><let n = 0><dbquery q>" + many + "<db row><let n = n + 1></dbquery><? n>", "200"},
      {"<let SrvMax = 1000><let n = 0><dbquery q>" + many + "<db row><let n = n + 1></dbquery><? n>", "250"},
  });
}

// A query in its own row section, a level deeper every time, until the
// nesting limit skips it silently; past what the query stack holds the page
// gets an error.
TEST_P(QueryTags, SrvMaxNestLimitsNesting) {
  // The definition calls itself from its row section with d one higher. The query has a single
  // row, so there is one call per level and the printed numbers show how deep the nesting went.
  const std::string nest = "<def nest d><let SrvMaxNest = LIMIT><dbquery q>select 1 AS one<db row><? d>,"
                           "<nest d = d + 1></dbquery></def><nest d = 1>";
  // LIMIT is replaced by page source, not by a value: passing 2 with quotes around it would make
  // it a string in the page. The 5 is the length of the word LIMIT.
  auto withLimit = [&](const std::string &limit) {
    std::string text = nest;
    text.replace(text.find("LIMIT"), 5, limit);
    return page(text);
  };
  // A limit of 2 still lets six levels print, while the string 7 lets eight. Both end without an
  // error text.
  EXPECT_EQ(withLimit("2"), "1,2,3,4,5,6,");
  EXPECT_EQ(withLimit("\"7\""), "1,2,3,4,5,6,7,8,");
  std::string deep = withLimit("1000");
  // The limit of 1000 is out of reach, so the query stack ends the nesting: 49 levels print and
  // the fiftieth query raises the error. What was printed before it stays in the output.
  EXPECT_NE(deep.find("47,48,49,|error: 1/"), std::string::npos) << deep;
  EXPECT_NE(deep.find("Too many nested queries: at most 49 can run at once"), std::string::npos) << deep;
}

// A break ends the whole query, foot included, and the page goes on after the tag. A return leaves
// the surrounding definition too, so X is not printed, and a value taken from the row can be
// returned from inside the walk.
TEST_P(QueryTags, BreakAndReturnEndTheWalk) {
  expectPages({
      {std::string("<dbquery q>") + kPeople + "<dbtop>T<db rowbegin>R<? q.id><break><dbfoot>F</dbquery>after",
       "TR1after"},
      {std::string("<def f><dbquery q>") + kPeople + "<db row><? q.id><if q.id == 2><return></if></dbquery>X</def>"
                                                     "<f>after",
       "12after"},
      {std::string("<def g><dbquery q>") + kPeople + "<db row><return q.name></dbquery></def><? g()>", "Ann"},
  });
}

// A variable that is null may lend its name to a query, one with a value may not. In the error
// case the let tag takes 11 characters, so the query tag opens at column 12 and the reported 13 is
// the character after its bracket.
TEST_P(QueryTags, TheQueryVariableLivesOnlyWhileTheTagRuns) {
  expectPages({
      {std::string("<dbquery q>") + kPeople + "</dbquery><? isnull(q)>", "true"},
      {std::string("<let q = null><dbquery q>") + kPeople + "<db row><? q.id></dbquery>", "123"},
      {std::string("<let q = 1><dbquery q>") + kPeople + "</dbquery>",
       "|error: 1/13 Queryname already used as variable name"},
      // A value copied out of the row keeps it; the row itself is refilled.
      {std::string("<let first = null><dbquery q>") + kPeople +
           "<db row><if isnull(first)><let first = q.name></if></dbquery><? first>",
       "Ann"},
      // A page that empties the row loses nothing but its own fields.
      {std::string("<dbquery q>") + kPeople + "<db row><? resize(q, 0)><? len(q)></dbquery>", "000"},
  });
}

// Outside the head and column sections both names are null, in a row section as well: two trues
// come from before the query and three from its rows. The field tag prints the value raw, while
// printing SrvField escapes it.
TEST_P(QueryTags, TheCurrentColumnIsVisibleInHeadAndColumnSections) {
  expectPages({
      {std::string("<dbquery q>") + kPeople + "<dbhead><? SrvFname>;<dbcolumn>[<? SrvFname>=<? SrvField>]<dbrowend>|"
                                              "</dbquery>",
       "id;name;[id=1][name=Ann]|[id=2][name=Bob]|[id=3][name=Cy]|"},
      {std::string("<? isnull(SrvFname)>,<? isnull(SrvField)><dbquery q>") + kPeople +
           "<db row><? isnull(SrvFname)></dbquery>",
       "true,truetruetruetrue"},
      {"<dbquery q>select '<b>' AS x<dbcolumn><fname>:<field>:<? SrvField></dbquery>", "x:<b>:&lt;b&gt;"},
      // A nested query leaves the outer column current again.
      {std::string("<dbquery q>") + kPeople + " limit 1<dbcolumn><? SrvFname>(<dbquery r>select 9 AS z<dbcolumn>"
                                              "<? SrvFname></dbquery>)<? SrvFname>;</dbquery>",
       "id(z)id;name(z)name;"},
  });
}

// A value that arrives intact in the table was passed beside the statement, whatever quotes,
// comment signs or backslashes it holds.
TEST_P(QueryTags, HostVariablesAreBoundNeverSpliced) {
  const char *hostile[] = {"O'Hara", "x' OR '1'='1", "a\\'; DROP TABLE people; --", "/* c */ -- d", "\"q\"", "\\"};
  int id = 10;
  for (const char *value : hostile) {
    std::string literal;
    for (const char *c = value; *c; ++c) {
      // The value passes through a string literal of the page first. Escaping backslashes and
      // double quotes there makes v equal to the original text, so the comparison below tests the
      // database step alone.
      if (*c == '\\' || *c == '"') literal += '\\';
      literal += *c;
    }
    std::string text = "<let v = \"" + literal + "\">";
    EXPECT_EQ(page(text + "<dbupdate>insert into people (id, name) values (<? " +
                   std::to_string(id) + " hstv>, <? v hstv>)</dbupdate>ok"),
              "ok")
        << value;
    // Read back outside the page, so the page's own output rules cannot hide a change.
    EXPECT_EQ(querySql(*db, "select name from people where id = " + std::to_string(id)), value);
    ++id;
  }
  // Numbers keep their types; a marker without a value is NULL.
  EXPECT_EQ(page("<dbupdate>insert into people values (<? 42 hstv>, ?, ?)</dbupdate>"), "");
  // The two bare markers had no values. The coalesce turns the NULL into a text that can be
  // compared.
  EXPECT_EQ(querySql(*db, "select coalesce(name, 'null') from people where id = 42"), "null");
  EXPECT_EQ(page("<dbupdate>update people set note = <? 2.5 hstv> where id = <? 1 hstv></dbupdate>"), "");
  // The note is a text column and the number is converted on the way in. Comparing three
  // characters accepts 2.5 as well as 2.500000.
  EXPECT_EQ(querySql(*db, "select note from people where id = 1").substr(0, 3), "2.5");
  // Three rows from SetUp, six from the loop and id 42 make ten, which also shows that the DROP
  // inside one value did not run.
  EXPECT_EQ(querySql(*db, "select count(*) from people"), "10");
  // Outside a database tag there is no statement to bind to, and the value is printed in double
  // quotes.
  EXPECT_EQ(page("<? 1 hstv>"), "\"1\"");
}

// Values printed into the statement text as SQL literals cannot change the
// statement: quotes are doubled, control bytes become blanks, a NUL ends the
// value.
TEST_P(QueryTags, QuotedValuesStayLiterals) {
  // The first text is an expression in page source, the second what the column must hold. For
  // example, line, chr(10), break and chr(13) are stored as "line break " with a blank for each
  // control character.
  const std::pair<std::string, std::string> cases[] = {
      {"\"O'Hara\"", "O'Hara"},
      {"\"x' OR '1'='1\"", "x' OR '1'='1"},
      {"\"a\\\\'; DROP TABLE people; --\"", "a\\'; DROP TABLE people; --"},
      {"\"-- not a comment\"", "-- not a comment"},
      {"\"line\" + chr(10) + \"break\" + chr(13)", "line break "},
      {"\"cut\" + chr(0) + \"'; DROP TABLE people; --\"", "cut"},
  };
  int id = 20;
  for (const auto &[expression, stored] : cases) {
    std::string n = std::to_string(id++);
    // The insert uses the quoted form and the update the %Q format, so both ways of writing a
    // literal are checked with the same value. Neither statement puts quotes around the value,
    // because the literal brings its own.
    EXPECT_EQ(page("<let v = " + expression + "><dbupdate>insert into people (id, name) values (" + n +
                   ", <? v quoted>)</dbupdate><dbupdate>update people set note = <? v \"%Q\"> where id = " + n +
                   "</dbupdate>"),
              "")
        << expression;
    EXPECT_EQ(querySql(*db, "select name from people where id = " + n), stored) << expression;
    EXPECT_EQ(querySql(*db, "select note from people where id = " + n), stored) << expression;
  }
  // Three rows from SetUp and six inserted ones.
  EXPECT_EQ(querySql(*db, "select count(*) from people"), "9");
}

TEST_P(QueryTags, CompatWritesEmptyStringsAsNull) {
  auto compat = [](const char *on) {
    // The pointer is captured by value and refers to a string literal, so it is still valid when
    // runDbPage calls the function later.
    return [on](Configuration &c) { setOptionFromText(c, Option::Compat, on); };
  };
  EXPECT_EQ(runDbPage(*db, "<dbupdate>update people set note = <? \"\" quoted> where id = 1</dbupdate>", compat("1")),
            "");
  EXPECT_EQ(runDbPage(*db, "<dbupdate>update people set note = <? \"\" quoted> where id = 2</dbupdate>", compat("0")),
            "");
  EXPECT_EQ(querySql(*db, "select coalesce(note, 'null') from people where id = 1"), "null");
  EXPECT_EQ(querySql(*db, "select coalesce(note, 'null') from people where id = 2"), "");
  // Row 2 holds a value that is not NULL by now, so reading null afterwards shows that this update
  // wrote it.
  EXPECT_EQ(runDbPage(*db, "<dbupdate>update people set note = <? null quoted> where id = 2</dbupdate>"), "");
  EXPECT_EQ(querySql(*db, "select coalesce(note, 'null') from people where id = 2"), "null");
}

TEST_P(QueryTags, ReadOnlyDataIsRefusedBeforeTheStatementRuns) {
  // runDbPage turns writing on, and the configure function turns it off again before the page
  // runs.
  EXPECT_EQ(runDbPage(*db, "<dbupdate>delete from people</dbupdate>",
                      [](Configuration &c) { setOptionFromText(c, Option::Write, "0"); }),
            "|error: 1/2 Sorry, the database is read only");
  EXPECT_EQ(querySql(*db, "select count(*) from people"), "3");
  // Stamps and the database form only take their content.
  EXPECT_EQ(runDbPage(*db, "<dbstamp>anything</db><dbdatabase>other</db>ok",
                      [](Configuration &c) { setOptionFromText(c, Option::Write, "0"); }),
            "ok");
}

// The page names the statement as it was prepared: the host variable appears as a question mark,
// not as its value.
TEST_P(QueryTags, FailingStatementsNameTheirStatement) {
  expectPages({
      {"<dbquery q>select * from nowhere</dbquery>", "|error: 1/2 DB-Error select * from nowhere"},
      {"<dbupdate>update nowhere set x = <? 1 hstv></dbupdate>", "|error: 1/2 DB-Error update nowhere set x = ?"},
  });
}

// The names must equal Backend::name, since SetUp looks the backend up by them and postgres()
// compares against one.
INSTANTIATE_TEST_SUITE_P(Backends, QueryTags, testing::Values("sqlite", "postgresql"));

} // namespace
