// kvxcheck, the page checker for editors and CI, run as a command on a site
// that a real listener then serves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

std::string kvxcheck() { return (fs::path(std::getenv("KORVEX_BIN")) / "kvxcheck").string(); }

class KvxCheck : public ::testing::Test {
protected:
  TestServer server;
  void SetUp() override {
    // Even an empty global korvex.ini is required; without it the command exits with 2.
    server.writeGlobalIni("");
    server.writeFile("index.kvx", "clean <? 1 + 2>\n");
    server.writeFile("clean/other.kvx", "<def twice x><return x * 2></def><? twice(4)>\n");
    // A page with two errors of its own and one in the file it includes.
    server.writeFile("broken/korvex.ini", "include=.\n");
    server.writeFile("broken/page.kvx", "first\n<? 99999999999999999999>\n  <defwysiwyg>\n<include \"part.html\">\n");
    server.writeFile("broken/part.html", "ok\n\n   <? 88888888888888888888>\n");
    // Its include is found only along the local include path.
    server.writeFile("local/korvex.ini", "include=parts\n");
    server.writeFile("local/uses.kvx", "<include \"helper.html\">\n");
    server.writeFile("local/parts/helper.html", "helper <? 5>");
  }
  CommandResult check(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--home", server.home.string()});
    return runCommand(kvxcheck(), arguments);
  }
  std::string docroot(const std::string &relative) const { return (server.docroot / relative).string(); }
};

TEST_F(KvxCheck, CleanPagesAndTheLocalIncludePathPass) {
  for (const char *path : {"index.kvx", "clean", "local"}) {
    CommandResult result = check({docroot(path)});
    EXPECT_EQ(result.output, "") << path;
    EXPECT_EQ(result.status, 0) << path;
  }
}

TEST_F(KvxCheck, EveryMessageWithFileLineAndColumn) {
  CommandResult result = check({server.docroot.string()});
  EXPECT_EQ(result.output, docroot("broken/page.kvx") + ":2:4: error: Integer constant too large: 99999999999999999999\n" +
                               docroot("broken/page.kvx") + ":3:4: error: defwyiwyg must be used  within a def or defenv\n" +
                               docroot("broken/part.html") +
                               ":3:7: error: Integer constant too large: 88888888888888888888\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(KvxCheck, SyntaxErrorsAndFatalMessagesAreReported) {
  server.writeFile("syntax/page.kvx", "<if a>\nnever closed\n");
  server.writeFile("fatal/page.kvx", "before\n<? 1 >\n<include \"../escape.html\">\n");
  CommandResult syntax = check({docroot("syntax")});
  EXPECT_NE(syntax.output.find(docroot("syntax/page.kvx") + ":3:1: error: syntax error\n"), std::string::npos)
      << syntax.output;
  EXPECT_NE(syntax.output.find(": warning: token inserted: </if\n"), std::string::npos) << syntax.output;
  EXPECT_EQ(syntax.status, 1);
  CommandResult fatal = check({docroot("fatal")});
  // Column 10 is the opening quote of the file name, after the nine characters of "<include ".
  EXPECT_EQ(fatal.output, docroot("fatal/page.kvx") +
                              ":3:10: error: Include filenames must be relative and end on .kvx or .html: ../escape.html\n");
  EXPECT_EQ(fatal.status, 1);
}

// The README's CI recipe on a site whose includes use each other's defs: an
// include is judged by the pages that include it.
TEST_F(KvxCheck, AnIncludeIsCheckedAsThePagesIncludingItUseIt) {
  server.writeFile("site/korvex.ini", "include=.\n");
  server.writeFile("site/lib/money.kvx", "<def money n>$<? n></def>");
  server.writeFile("site/lib/price.kvx", "<def price n><money n=(n * 2)></def><? money(1)>\n<? tax(2)>\n");
  server.writeFile("site/index.kvx", "<include \"lib/money.kvx\"><include \"lib/price.kvx\">\n<price n=3>");
  // Where no page defines a name first, the include's call stands, once from each check that read it.
  std::string tax = docroot("site/lib/price.kvx") + ":2:4: error: Undefined function: tax\n";
  CommandResult site = check({docroot("site")});
  EXPECT_EQ(site.output, tax + tax);
  EXPECT_EQ(site.status, 1);
  server.writeFile("site/lib/price.kvx", "<def price n><money n=(n * 2)></def><? money(1)>\n");
  site = check({docroot("site")});
  EXPECT_EQ(site.output, "");
  EXPECT_EQ(site.status, 0);
  // Checked without a page that includes it, the include is on its own.
  CommandResult alone = check({docroot("site/lib")});
  EXPECT_EQ(alone.output, docroot("site/lib/price.kvx") + ":1:40: error: Undefined function: money\n");
  EXPECT_EQ(alone.status, 1);
}

// A built-in that sets the head, called from the main code, comes after
// the head was sent. Outside every definition that is certain; a
// definition may be called from an _Init, so its calls are left alone.
TEST_F(KvxCheck, SettingTheHeadFromTheMainCodeIsAWarning) {
  server.writeFile("heads/korvex.ini", "include=.\n");
  server.writeFile("heads/part.html", "<? http_expires(\"0\")>\n");
  server.writeFile("heads/page.kvx", "<def Head><inherit><def _Init><? http_set_cookie(\"a=1\")></def></def><Head>\n"
                                     "<def later><? http_header(\"X\", \"1\")></def><later>\n"
                                     "<if (1 == 1)><? HTTP_LOCATION(\"/x\")></if><? http_empty_document()>\n"
                                     "<include \"part.html\">\n");
  CommandResult result = check({docroot("heads")});
  auto warning = [](const std::string &at, const std::string &builtin) {
    return at + ": warning: " + builtin +
           " in the main code has no effect: the response head is sent before the main code runs; call it in the "
           "_Init of a class the page uses\n";
  };
  EXPECT_EQ(result.output, warning(docroot("heads/page.kvx") + ":3:17", "http_location") +
                               warning(docroot("heads/page.kvx") + ":3:45", "http_empty_document") +
                               warning(docroot("heads/part.html") + ":1:4", "http_expires"));
  EXPECT_EQ(result.status, 1);
}

// Columns count characters, as the editor's problem matcher does: "é" is two
// bytes and one character, "𝄞" four bytes and two UTF-16 units.
TEST_F(KvxCheck, ColumnsAreCharacters) {
  server.writeFile("utf8/page.kvx", "\xc3\xa9\xf0\x9d\x84\x9e <? nowhere(1)>\n");
  CommandResult result = check({docroot("utf8")});
  EXPECT_EQ(result.output, docroot("utf8/page.kvx") + ":1:8: error: Undefined function: nowhere\n");
}

TEST_F(KvxCheck, UsageAndConfigurationErrorsExitWith2) {
  EXPECT_EQ(runCommand(kvxcheck(), {}).status, 2);
  EXPECT_EQ(runCommand(kvxcheck(), {"--frobnicate", docroot("index.kvx")}).status, 2);
  EXPECT_EQ(check({docroot("no-such-page.kvx")}).status, 2);
  // A line longer than a korvex.ini may hold: a request gets the configuration error.
  server.writeFile("refused/korvex.ini", "name=" + std::string(1100, 'x') + "\n");
  server.writeFile("refused/page.kvx", "fine");
  EXPECT_EQ(check({docroot("refused/page.kvx")}).status, 2);
}

// Standard output and standard error together, in their order.
CommandResult checkWithErrors(const std::vector<std::string> &arguments) {
  std::string command = "'" + kvxcheck() + "'";
  for (const std::string &argument : arguments) command += " '" + argument + "'";
  return runCommand("sh", {"-c", command + " 2>&1"});
}

// A configuration error names the korvex.ini it is in, and its line where
// the error is one of the file's format.
TEST_F(KvxCheck, ConfigurationErrorsNameTheFileAndTheLine) {
  server.writeFile("settings/page.kvx", "fine");
  const std::string ini = docroot("settings/korvex.ini"), page = docroot("settings/page.kvx");
  const std::pair<const char *, std::string> cases[] = {
      {"user=a\nbogus=1\n", "Unknown configuration option in config file (" + ini + ", line 2)"},
      {"user alice\n", "Missing '=' after configuration option in config file (" + ini + ", line 1)"},
      {"includeall=off\ninclude=../x\n", ".. not allowed in include path of a local `korvex.ini' (" + ini + ")"},
  };
  for (const auto &[text, complaint] : cases) {
    server.writeFile("settings/korvex.ini", text);
    CommandResult result = checkWithErrors({"--home", server.home.string(), page});
    EXPECT_EQ(result.output, "kvxcheck: " + page + ": " + complaint + "\n") << text;
    EXPECT_EQ(result.status, 2);
  }
  server.writeGlobalIni("override=false\nmemlimit=5\n");
  server.writeFile("settings/korvex.ini", "memlimit=100\n");
  EXPECT_EQ(checkWithErrors({"--home", server.home.string(), page}).output,
            "kvxcheck: " + page + ": Invalid override: memlimit (" + ini + ")\n");
}

TEST_F(KvxCheck, WithoutAnyKorvexIniPagesAreCheckedWithTheDefaultsAndANoteSaysSoOnce) {
  fs::remove(server.home / "korvex.ini");
  fs::remove(server.docroot / "broken/korvex.ini");
  fs::remove(server.docroot / "local/korvex.ini");
  CommandResult clean = checkWithErrors({"--home", server.home.string(), docroot("index.kvx"), docroot("clean")});
  EXPECT_EQ(clean.output, "kvxcheck: note: no korvex.ini beside the page, in HOME or in a directory above it: "
                          "checking with the defaults\n");
  EXPECT_EQ(clean.status, 0);
  // The defaults have no include path: the include is not found.
  CommandResult broken = check({docroot("broken/page.kvx")});
  EXPECT_EQ(broken.output.find(docroot("broken/page.kvx") + ":2:4: error: Integer constant too large"), 0u)
      << broken.output;
  EXPECT_NE(broken.output.find("error: File not found in search path: part.html"), std::string::npos) << broken.output;
  EXPECT_EQ(broken.status, 1);
}

TEST_F(KvxCheck, TheNearestKorvexIniAboveThePageStandsInForAMissingGlobalOne) {
  fs::remove(server.home / "korvex.ini");
  // The site's own file, two levels above the page, with sections by directory.
  server.writeFile("site/korvex.ini", "include=parts\n[" + docroot("site/deep/er") + "]\nsecure=on\n");
  server.writeFile("site/parts/helper.html", "helper <? 5>");
  server.writeFile("site/deep/er/uses.kvx", "<include \"helper.html\">");
  server.writeFile("site/deep/er/escapes.kvx", "<include \"../helper.html\">");
  CommandResult found = checkWithErrors({"--home", server.home.string(), docroot("site/deep/er/uses.kvx")});
  EXPECT_EQ(found.output, "");
  EXPECT_EQ(found.status, 0);
  CommandResult secure = check({docroot("site/deep/er/escapes.kvx")});
  EXPECT_NE(secure.output.find("Include filenames must"), std::string::npos) << secure.output;
  EXPECT_EQ(secure.status, 1);
}

TEST_F(KvxCheck, WrittenIcodeRunsWithoutTheCompileRedirect) {
  server.writeGlobalIni("lib=" + docroot("lib.kvx") + "\n");
  server.writeFile("lib.kvx", "<def greet who>hello <? who></def>");
  server.writeFile("greet.kvx", "<greet who=\"you\">");
  CommandResult result = check({"--write", docroot("greet.kvx")});
  EXPECT_EQ(result.output, "");
  ASSERT_EQ(result.status, 0);
  EXPECT_TRUE(fs::exists(server.docroot / "greet.kvc"));
  EXPECT_TRUE(fs::exists(server.docroot / "lib.kvc"));
  // Started only now, so the icode found by the first request can only come from the command;
  // otherwise the reply would be a 302.
  ASSERT_TRUE(server.start());
  std::string response = roundTrip(server.port, "GET /greet.kvx HTTP/1.0\r\n\r\n");
  EXPECT_EQ(response.substr(0, response.find("\r\n")), "HTTP/1.0 200 OK") << response;
  EXPECT_EQ(bodyOf(response), "hello you");
  // Without --write nothing is written.
  check({docroot("index.kvx")});
  EXPECT_FALSE(fs::exists(server.docroot / "index.kvc"));
}

// The debug cookie a developer puts into a browser: made with the secret of
// the page's configuration, it shows that browser the details of a failure.
TEST_F(KvxCheck, DebugCookieGivesTheBrowserDebugRights) {
  server.writeFile("fail.kvx", "<? nothing>");
  EXPECT_EQ(check({"--debug-cookie", docroot("fail.kvx")}).status, 2) << "no secret, no cookie";
  server.writeGlobalIni("secret=s3cret\n");
  CommandResult made = check({"--debug-cookie", docroot("fail.kvx")});
  ASSERT_EQ(made.status, 0) << made.output;
  std::string cookie = made.output.substr(0, made.output.find('\n'));
  ASSERT_TRUE(server.start());
  auto failure = [&](const std::string &headers) {
    std::string first = roundTrip(server.port, "GET /fail.kvx HTTP/1.0\r\n" + headers + "\r\n");
    if (first.find(" 302 ") == std::string::npos) return bodyOf(first);
    return bodyOf(roundTrip(server.port, "GET " + headerOf(first, "Location") + " HTTP/1.0\r\n" + headers + "\r\n"));
  };
  EXPECT_NE(failure("Cookie: debug=" + cookie + "\r\n").find("Show Source"), std::string::npos) << cookie;
  EXPECT_EQ(failure("").find("Show Source"), std::string::npos);
}

} // namespace
