// _dbtables, _dbcolumns, _dbprimarykey and _dbforeignkey on a table with a
// primary key and one with a foreign key, and their argument checks.
#include <gtest/gtest.h>

#include <string>

#include "db/databases.h"

namespace {

// Makes a parent and a child table afresh for each test, so the tests can name exact columns and
// keys.
class Catalog : public BackendTest {
protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip in the base SetUp returns from that function only, so it is checked again here before
    // db is used.
    if (IsSkipped()) return;
    // The child goes first, because PostgreSQL refuses to drop a table that a foreign key still
    // refers to.
    execSql(*db, "DROP TABLE IF EXISTS kvx_child");
    execSql(*db, "DROP TABLE IF EXISTS kvx_parent");
    execSql(*db, "CREATE TABLE kvx_parent (pid INTEGER PRIMARY KEY, title VARCHAR(30) NOT NULL)");
    execSql(*db, "CREATE TABLE kvx_child (cid INTEGER PRIMARY KEY, parent INTEGER REFERENCES kvx_parent (pid), "
                 "price DECIMAL(8,2))");
  }
  std::string page(const std::string &text) { return runDbPage(*db, text); }
};

// A description tuple with the three fields.
std::string describe(const std::string &qualifier, const std::string &owner, const std::string &name) {
  // The arguments are pasted in as page expressions: null stays a null field, and a string has to
  // bring its own quotes.
  return "<let d = array(0)><let d.tablequalifier = " + qualifier + "><let d.tableowner = " + owner +
         "><let d.tablename = " + name + ">";
}

TEST_P(Catalog, TablesListsEveryTable) {
  // The database may hold other tables, so the page prints only these two, and each is searched
  // for without relying on their order.
  std::string out = page("<forin i, _dbtables()><let t = _dbtables()[i]><if t.tablename == \"kvx_parent\" || "
                         "t.tablename == \"kvx_child\"><? t.tablename>:<? t.tabletype>:<? isstring(t.tabletype)>;"
                         "</if></forin>");
  EXPECT_NE(out.find("kvx_parent:TABLE:true;"), std::string::npos) << out;
  EXPECT_NE(out.find("kvx_child:TABLE:true;"), std::string::npos) << out;
}

TEST_P(Catalog, ColumnsDescribeEachColumn) {
  // Without an owner every owner's table is listed: on PostgreSQL the other
  // test programs have theirs, so the owner is named there.
  std::string owner = db->schema.empty() ? "\"\"" : "\"" + db->schema + "\"";
  std::string out = page(describe("null", owner, "\"kvx_child\"") +
                         "<forin i, _dbcolumns(d)><let c = _dbcolumns(d)[i]><? c.tablename>.<? c.columnname>:"
                         "<? isstring(c.typename)>:<? isinteger(c.precision)>:<? isinteger(c.nullable)>;</forin>");
  // The whole output is compared, so a table of the same name under another owner would show up as
  // extra entries.
  EXPECT_EQ(out, "kvx_child.cid:true:true:true;kvx_child.parent:true:true:true;kvx_child.price:true:true:true;");
  // Index 2 is price, the third column. DECIMAL(8,2) means precision 8 and scale 2.
  if (db->name == "postgresql") {
    EXPECT_EQ(page(describe("null", owner, "\"kvx_child\"") + "<let c = _dbcolumns(d)[2]><? c.precision>,<? c.scale>"),
              "8,2");
  }
}

TEST_P(Catalog, PrimaryAndForeignKeys) {
  std::string owner = db->schema.empty() ? "null" : "\"" + db->schema + "\"";
  // The key has a single column, so the loop prints one name pair and needs no separator.
  EXPECT_EQ(page(describe("null", owner, "\"kvx_parent\"") +
                 "<forin i, _dbprimarykey(d)><? _dbprimarykey(d)[i].tablename>.<? _dbprimarykey(d)[i].columnname>"
                 "</forin>"),
            "kvx_parent.pid");
  // An empty foreign description: every key that refers to the primary table.
  EXPECT_EQ(page(describe("null", owner, "\"kvx_parent\"") + "<let e = array(0)><let e.tablequalifier = null>"
                 "<let e.tableowner = \"\"><let e.tablename = null><let k = _dbforeignkey(d, e)><? len(k)>:"
                 "<? k[0].pktablename>.<? k[0].pkcolumnname>-<? k[0].fktablename>.<? k[0].fkcolumnname>:"
                 "<? k[0].keyseq>:<? isinteger(k[0].deleterule)>"),
            "1:kvx_parent.pid-kvx_child.parent:1:true");
}

TEST_P(Catalog, DescriptionsAreChecked) {
  // The number after the slash is the column of the function name. Three null fields make a
  // description of 18 + 29 + 25 + 24 = 96 characters, so the name after the next tag's opening is
  // at column 100. The other descriptions take 100 and 49 characters, which gives 104 and 53. They
  // are refused for an owner that is a number and for fields that are absent, although the table
  // name is good.
  const std::pair<std::string, std::string> cases[] = {
      {describe("null", "null", "null") + "<? _dbcolumns(d)>", "|error: 1/100 Invalid table description"},
      {describe("null", "null", "null") + "<? _dbprimarykey(d)>", "|error: 1/100 Invalid table description"},
      {describe("null", "1", "\"kvx_child\"") + "<? _dbcolumns(d)>", "|error: 1/104 Invalid table description"},
      {"<let d = array(0)><let d.tablename = \"kvx_child\"><? _dbcolumns(d)>", "|error: 1/53 Invalid table description"},
      {"<? _dbcolumns(\"kvx_child\")>", "|error: 1/4 Parameter 1 must be of type Tuple."},
      {"<? _dbforeignkey(array(0), 1)>", "|error: 1/4 Parameter 2 must be of type Tuple."},
  };
  for (const auto &[text, expected] : cases) EXPECT_EQ(page(text), expected) << text;
}

INSTANTIATE_TEST_SUITE_P(Backends, Catalog, testing::Values("sqlite", "postgresql"));

} // namespace
