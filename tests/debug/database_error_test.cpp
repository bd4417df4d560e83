// Database errors: what the pages show from the database's report, and what
// the page's own _stdOnError is told.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "codegen/generator.h"
#include "core/errors.h"
#include "server/page_run.h"
#include "support/parse_fixture.h"

namespace fs = std::filesystem;

namespace {

// Double quotes and a tag in the message make missing or doubled escaping visible wherever it is
// printed. The leading 42000 is what the visitor test searches for to prove that the message
// stayed hidden.
constexpr char kQuotingMessage[] = "42000, 37000, near \"<b>\": syntax error";

// These functions are set as the context's databaseReport, so the tests need no database. The
// second member tells whether the data is locked, which selects the text for visitors.
DatabaseReport quotingReport(RequestContext &) { return {kQuotingMessage, false}; }
DatabaseReport lockedReport(RequestContext &) { return {"40001, S1000, lock timeout", true}; }

// The client's output of a database error raised for `statement`, without
// the response head, and the log line.
struct Raised {
  std::string page, log;
};

// Without a position the developer page leaves out its line and column.
Raised raise(RequestFixture &request, const char *statement, Position pos = kNoPosition) {
  // databaseError does not return but leaves by throwing, after it has written the page and the
  // log. The macro catches the exception, so both can be read below.
  EXPECT_THROW(databaseError(request.context(), statement, pos), RequestAborted);
  std::string out = request.clientOutput();
  // The head ends at the first empty line, whose four characters are skipped. Output without a
  // head is returned whole.
  size_t body = out.find("\r\n\r\n");
  return {body == std::string::npos ? out : out.substr(body + 4), request.errorLog()};
}

// With no report function, visitors get the same general text as for an error that is not a lock.
// The locked text asks for a reload and leaves out the contact link even though an administrator
// is configured.
TEST(DatabaseErrors, VisitorsAreToldWhetherTheDataIsLocked) {
  struct Case {
    DatabaseReport (*report)(RequestContext &);
    const char *admin;
    std::string text;
  } cases[] = {
      {quotingReport, "db@example.org",
       "<h2> Sorry an error occurred while accessing the database  </h2> If the problem persists, you can contact  "
       "<a href=\"mailto:db@example.org\"> db@example.org </a> for more information.\n </h2>\n</body>\n"},
      {quotingReport, nullptr, "<h2> Sorry an error occurred while accessing the database  </h2> </h2>\n</body>\n"},
      {nullptr, nullptr, "<h2> Sorry an error occurred while accessing the database  </h2> </h2>\n</body>\n"},
      {lockedReport, "db@example.org",
       "<h2> Part of the database is currently locked. This means currently somebody else is working with the same "
       "data you want to use. Please wait for a short time and then press RELOAD </h2> </h2>\n</body>\n"},
  };
  for (const Case &c : cases) {
    // A fresh request for each case keeps one case's output and log out of the next.
    RequestFixture request;
    if (c.admin) setOptionFromText(request.config, Option::Admin, c.admin);
    request.context().errors->databaseReport = c.report;
    Raised r = raise(request, "Connect");
    // The visitor's page has the general text without the database's message, while the log names
    // the statement that failed.
    EXPECT_NE(r.page.find(c.text), std::string::npos) << r.page;
    EXPECT_EQ(r.page.find("42000"), std::string::npos) << r.page;
    EXPECT_NE(r.log.find("korvex request exited: Fatal error DB-Error Connect"), std::string::npos) << r.log;
  }
}

TEST(DatabaseErrors, DevelopersSeeTheDatabasesMessageAndTheStatement) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  // The client's address matches the Debugip option, which is what turns the visitor's page into
  // the developer's page.
  ctx.env->clientAddress = "127.0.0.1";
  setOptionFromText(request.config, Option::Debugip, "127.0.0.1");
  setOptionFromText(request.config, Option::Datasource, "shop");
  setOptionFromText(request.config, Option::User, "");
  ctx.errors->databaseReport = quotingReport;
  // The position appears as Line: 3 Column: 7, and the tag in the statement must come out escaped
  // just like the one in the message.
  Raised r = raise(request, "SELECT * FROM t WHERE a = '<x>'", Position{3, 7, 0});
  // Database messages quote what visitors typed: they are shown, not run.
  EXPECT_NE(r.page.find("<h1> Error Accessing the database </h1> \n42000, 37000, near &quot;&lt;b&gt;&quot;: syntax "
                        "error<p>\ndatasource:          `shop' <br>\nuser:          `no user given' <br>\n<p>\n"
                        "Line: 3 Column: 7<br>\nStatement:SELECT * FROM t WHERE a = '&lt;x&gt;'<p>\n</HTML>\n"),
            std::string::npos)
      << r.page;

  // Without a connection and without connection settings.
  RequestFixture bare;
  // This request has no report function, data source or position. The page then says that there is
  // no connection, shows localhost as the data source and goes from the settings straight to the
  // statement.
  bare.context().env->clientAddress = "127.0.0.1";
  setOptionFromText(bare.config, Option::Debugip, "127.0.0.1");
  r = raise(bare, "Connect");
  EXPECT_NE(r.page.find("<h1> Error Accessing the database </h1> \nNo Connection to the Database system<p>\n"
                        "datasource:          `localhost' <br>\nuser:          `' <br>\n<p>\nStatement:Connect<p>\n"
                        "</HTML>\n"),
            std::string::npos)
      << r.page;
}

TEST(DatabaseErrors, TheDebugFileQuotesNothingAsCode) {
  // The process id keeps test programs that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("korvex-dberr-" + std::to_string(getpid()));
  fs::create_directories(dir);
  RequestFixture request;
  RequestContext &ctx = request.context();
  setOptionFromText(request.config, Option::Debugdir, dir.string());
  // The debug file is itself a page that runs when opened, so a client could place a tag in it
  // through its agent name. The text has the form of a tag to show that it is escaped.
  ctx.env->userAgent = "<shell \"touch owned\">";
  ctx.errors->databaseReport = quotingReport;
  // The returned page and log do not matter here, the call is made for the debug file it writes.
  raise(request, "Connect");
  std::string debugFile;
  // The file name is generated, so the file is found by its prefix. If none was written, debugFile
  // stays empty and the searches below fail.
  for (const auto &entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind("korvexerr", 0) == 0) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      debugFile = text.str();
    }
  // The text is in memory by now, so the directory can go before the checks.
  fs::remove_all(dir);
  EXPECT_NE(debugFile.find("near &quot;&lt;b&gt;&quot;"), std::string::npos) << debugFile;
  EXPECT_NE(debugFile.find(" using agent '&lt;shell &quot;touch owned&quot;&gt;'"), std::string::npos) << debugFile;
  EXPECT_EQ(debugFile.find("<shell"), std::string::npos) << debugFile;
}

TEST(DatabaseErrors, StdOnErrorGetsTheDatabasesMessage) {
  struct Case {
    DatabaseReport (*report)(RequestContext &);
    const char *told;
  } cases[] = {
      // The text as the database gave it; <? > escapes it once.
      {quotingReport, "[DB-Error|42000, 37000, near &quot;&lt;b&gt;&quot;: syntax error]"},
      {nullptr, "[DB-Error|]"},
  };
  for (const Case &c : cases) {
    ParseFixture page;
    page.parse("<def _stdOnError e>[<? e.Message>|<? e.DBMessage>]<return true></def>");
    // A page with syntax errors must not be compiled, so the test stops here if there are
    // messages.
    ASSERT_EQ(page.messages(), "");
    CodeUnit *unit = compileUnit(page.context(), page.tree, false);
    // Running the page makes its _stdOnError known to the context. The page prints nothing itself,
    // so the output compared below comes from the handler alone.
    runPage(page.context(), *unit);
    // The run is over, so the flag is set by hand to raise the error as if page code were still
    // running.
    page.context().page.codeRunning = true;
    page.context().errors->databaseReport = c.report;
    Raised r = raise(page, "Connect");
    // The whole output is compared: the handler returns true, and no standard error page follows
    // its text. Without a report function e.DBMessage prints as nothing.
    EXPECT_EQ(r.page, c.told);
  }
}

} // namespace
