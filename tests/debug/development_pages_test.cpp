// The development pages end to end, through a real listener: the syntax
// error page, the source display with its links, the page for editors, the
// refusals for visitors, the edit-permission file and the debug file read
// through errlib.kvx.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/configuration.h"
#include "debug/edit_permission.h"
#include "server/test_server.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDeveloper[] = "debugip=localhost\n";
constexpr char kVisitor[] = "debugip=10.9.9.9\n";

// Runs one listener per test against a fresh global configuration. Tests write pages with
// server.writeFile(), change the configuration with ini() while the server runs, and rely on the
// next request seeing both.
class DevelopmentPages : public ::testing::Test {
protected:
  // Must be declared before log, whose initializer reads server.root; members are built in the
  // order of their declaration.
  TestServer server;
  fs::path log = server.root / "error.log";

  // The configuration is written before the start, so the first request already finds the client
  // to be a developer.
  void SetUp() override {
    ini(kDeveloper);
    ASSERT_TRUE(server.start());
  }
  // Writes the whole global configuration anew, so each caller has to repeat the debugip line it
  // wants, and every option in the argument must end in a newline. The docroot is the include
  // path, which lets a page include its neighbours by bare name.
  void ini(const std::string &more) const {
    server.writeGlobalIni("errorlog=" + log.string() + "\ninclude=" + server.docroot.string() + "\n" + more);
  }
  // Returns the raw response, status line and headers included, without following a redirect. Each
  // extra header must bring its own CRLF, because the blank line that ends the request is appended
  // right after them.
  std::string get(const std::string &url, const std::string &headers = "") {
    return roundTrip(server.port, "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n");
  }
  // The absolute path, as the development pages print it in their headings.
  std::string page(const std::string &name) const { return (server.docroot / name).string(); }
  // Counts occurrences, overlapping ones too, since the search goes on one character after the
  // last match.
  static int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// The page's own error on line 2 and one in its include on line 1.
constexpr char kBrokenPage[] = "<html>\n<if x>one\n<include part.kvx>\n</html>\n";
// The plus sign has no right operand, so the parser stumbles over the closing bracket.
constexpr char kBrokenPart[] = "<? 1 + >\n";

TEST_F(DevelopmentPages, SyntaxErrorsOfPageAndIncludeAreListedAndShownInTheirFiles) {
  server.writeFile("broken.kvx", kBrokenPage);
  server.writeFile("part.kvx", kBrokenPart);
  std::string response = get("/broken.kvx");
  std::string body = bodyOf(response);
  EXPECT_NE(response.find(" 503 "), std::string::npos) << response;
  EXPECT_NE(body.find("<h1> k<i>or</i>vex Syntax Errors Found</h1>\n"), std::string::npos) << body;
  EXPECT_NE(body.find("<a href=\"#msg1\"><i><font color=\"green\">First Error Message</font></i></a><p>\n"),
            std::string::npos);
  // The list names both files, each once, in the order their messages came.
  std::size_t inPage = body.find("In File " + page("broken.kvx") + ": \n");
  std::size_t inPart = body.find("In File " + page("part.kvx") + ": \n");
  EXPECT_NE(inPage, std::string::npos) << body;
  EXPECT_NE(inPart, std::string::npos) << body;
  EXPECT_EQ(count(body, "In File "), 2) << body;
  // Both files are displayed, each message under its line, chained.
  std::size_t pageShown = body.find("<h2> File: " + page("broken.kvx") + " </h2>");
  std::size_t partShown = body.find("<h2> File: " + page("part.kvx") + " </h2>");
  ASSERT_NE(pageShown, std::string::npos) << body;
  ASSERT_NE(partShown, std::string::npos) << body;
  EXPECT_LT(pageShown, partShown);
  EXPECT_NE(body.find("<a name=\"msg1\">", pageShown), std::string::npos) << body;
  EXPECT_NE(body.find("<a name=\"msg", partShown), std::string::npos) << body;
  EXPECT_NE(body.find("<font color=\"red\"><b>", partShown), std::string::npos) << body;
  EXPECT_NE(body.find("<font color=\"green\">Next Error</font></a><br>"), std::string::npos) << body;
  EXPECT_NE(body.find("<i><font color=\"green\">No More Error Messages</font></i></a><p>\n"), std::string::npos);
  // The include's name links to its display.
  EXPECT_NE(body.find("<font color=\"#c0c000\"><a href=\"/broken.kvx?$debug=pp&$file=part.kvx#part.kvx\">part.kvx"
                      "<b>&gt;</b></a></font>"),
            std::string::npos)
      << body;
  std::ifstream in(log);
  std::stringstream logged;
  logged << in.rdbuf();
  EXPECT_NE(logged.str().find("korvex request exited: Syntax errors"), std::string::npos);
}

TEST_F(DevelopmentPages, TwoErrorsOnOneLineShareOneAnchor) {
  server.writeFile("two.kvx", "<p>\n<? 1 + ><? 2 * >\n</p>\n");
  std::string body = bodyOf(get("/two.kvx"));
  std::size_t shown = body.find("<h2> File: ");
  ASSERT_NE(shown, std::string::npos) << body;
  // Cuts off the list above the heading, so the searches and the count below cover the displayed
  // source alone.
  std::string display = body.substr(shown);
  std::size_t anchor = display.find("<a name=\"msg1\">");
  std::size_t next = display.find("<a href=\"#msg2\"><font color=\"green\">Next Error</font></a><br>");
  ASSERT_NE(anchor, std::string::npos) << display;
  ASSERT_NE(next, std::string::npos) << display;
  // The stretch between the anchor and the link to the next one holds the messages that belong to
  // msg1.
  std::string under = display.substr(anchor, next - anchor);
  // The columns are those of the closing brackets, where the operand is missing: in "<? 1 + ><? 2
  // * >" the first one is character 8 and the second is character 16.
  EXPECT_NE(under.find("at Line:2 Col:8 "), std::string::npos) << under;
  EXPECT_NE(under.find("at Line:2 Col:16 "), std::string::npos) << under;
  EXPECT_EQ(count(display, "Next Error"), 1) << display;
  EXPECT_NE(display.find("<a name=\"msg2\"><i><font color=\"green\">No More Error Messages"), std::string::npos);
}

// The file name is built from the prefix, the request id and the page's name, so id 123 and
// fine.kvx give korvexdbgwinerr123fine.kvx.
TEST_F(DevelopmentPages, DebugWindowErrorFileIsSentAsItIs) {
  fs::path debugdir = server.root / "debug";
  fs::create_directories(debugdir);
  ini(std::string(kDeveloper) + "debugdir=" + debugdir.string() + "\n");
  server.writeFile("fine.kvx", "ok");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the request is sent.
  std::ofstream(debugdir / "korvexdbgwinerr123fine.kvx") << "<h2>the error</h2>";
  // The page has not been compiled yet, but the answer is the stored file at once and not a
  // compile redirect.
  EXPECT_EQ(bodyOf(get("/fine.kvx?$debug=em&$id=123")), "<h2>the error</h2>");
  EXPECT_EQ(bodyOf(get("/fine.kvx?$debug=em&$id=999")), "");      // no such file
  EXPECT_EQ(bodyOf(get("/fine.kvx?$debug=em&$id=../123")), "");   // not a request id
}

// Goes through the ways to ask for source and checks that a client outside debugip gets a fixed
// refusal or the plain run of the page.
TEST_F(DevelopmentPages, VisitorsNeverSeeSource) {
  server.writeFile("broken.kvx", kBrokenPage);
  server.writeFile("part.kvx", kBrokenPart);
  server.writeFile("fine.kvx", "<def secret>s3cret</def>ok");
  // From here on the same client is a visitor; the pages were written before and stay as they are.
  ini(kVisitor);
  std::string broken = bodyOf(get("/broken.kvx"));
  // The text is compared letter by letter, its spelling included, so a change of the message in
  // the server has to be made here too.
  EXPECT_NE(broken.find("<h2> Sorry, this page is temporarly offline. </h2>\n"), std::string::npos) << broken;
  EXPECT_EQ(broken.find("if x"), std::string::npos) << broken;
  EXPECT_EQ(broken.find("File:"), std::string::npos) << broken;
  struct Case {
    const char *query;
    const char *answer; // null: the page runs
  } cases[] = {
      {"$debug=pp", "<h2> Sorry, you do not have permission to view the source code of  this page.</h2>\n"},
      {"$debug=pp&$file=fine.kvx", "<h2> Sorry, you do not have permission to view the source code of  this page.</h2>\n"},
      {"$debug=wy", "<h2> Sorry, you do not have permission to  edit this page.</h2>\n"},
      // The debug window's error file: the page runs, as without $debug.
      {"$debug=em&$id=1", nullptr},
      {"$debug=xyz", nullptr},
  };
  get("/fine.kvx");
  // The request just before the loop compiles fine.kvx and its answer is dropped. Without it the
  // cases that run the page would meet the compile redirect instead of "ok".
  for (const Case &c : cases) {
    std::string body = bodyOf(get(std::string("/fine.kvx?") + c.query));
    // The word stands in a def that the page does not call, so a normal run cannot print it;
    // finding it means that source text got out.
    EXPECT_EQ(body.find("s3cret"), std::string::npos) << c.query << body;
    if (c.answer) EXPECT_EQ(body, c.answer) << c.query;
    else EXPECT_EQ(body, "ok") << c.query;
  }
  // The page editor's agent gets no source either.
  std::string editor = bodyOf(get("/fine.kvx", "User-Agent: Microsoft FrontPage 4.0\r\n"));
  EXPECT_EQ(editor, "<h2> Sorry, you do not have permission to  edit this page.</h2>\n");
}

// What the request names comes back in error texts: on the page, in the
// messages and in the debug file, always as text.
TEST_F(DevelopmentPages, RequestTextsInErrorTextsAreEscaped) {
  fs::path debugdir = server.root / "debug";
  fs::path editor = server.root / "compedit";
  fs::create_directories(debugdir);
  fs::create_directories(editor);
  std::ofstream(editor / "korvex.kvx") << "editor home";
  ini(std::string(kDeveloper) + "debugdir=" + debugdir.string() + "\ncompeditdir=" + editor.string() + "\n");
  server.writeFile("fine.kvx", "fine");
  server.writeFile("dyn.kvx", "<include><? ff.name></include>");
  get("/dyn.kvx");
  const std::string script = "%3Cscript%3Ealert(1)%3C/script%3E";
  const std::string urls[] = {
      "/fine.kvx?$debug=pp&$file=" + script,        // not an include name
      "/fine.kvx?$debug=inc&inc=" + script,         // not an include name
      "/fine.kvx?$debug=inc&inc=" + script + ".kvx", // no such include
      "/fine.kvx?$debug=inc&inc.1=" + script,       // one of several
      "/korvex.kvx?t=" + script,                    // a component editor page
      "/dyn.kvx?&name=" + script,                   // a dynamic include named by the form
      "/dyn.kvx?&name=" + script + ".kvx",
  };
  for (const std::string &url : urls) {
    std::string body = bodyOf(get(url));
    EXPECT_EQ(body.find("<script>"), std::string::npos) << url << "\n" << body;
    EXPECT_NE(body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << url << "\n" << body;
  }
  int debugFiles = 0;
  for (const auto &entry : fs::directory_iterator(debugdir)) {
    if (!entry.path().filename().string().starts_with("korvexerr")) continue;
    ++debugFiles;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("<script>"), std::string::npos) << entry.path() << "\n" << text.str();
  }
  EXPECT_GT(debugFiles, 0);
}

TEST_F(DevelopmentPages, SourceDisplayLinksCallsToDefinitionsInIncludedFiles) {
  server.writeFile("lib.kvx", "<def greet who>Hello <? who></def>\n<defenv box><b><defbody></b></defenv>\n");
  server.writeFile("main.kvx",
                   "<include lib.kvx>\n<def local>x</def>\n<greet who=\"a\">\n<box><local></box>\n<? undefinedcall>\n");
  std::string body = bodyOf(get("/main.kvx?$debug=pp"));
  EXPECT_NE(body.find("<h1> k<i>or</i>vex Source Display</h1>\n"), std::string::npos) << body;
  std::string lib = page("lib.kvx");
  std::string encodedLib = std::regex_replace(lib, std::regex("/"), "%2f");
  // A call of a def of the include leads to that file's display.
  EXPECT_NE(body.find("<font color=\"#800080\"><a href=\"/main.kvx?$debug=pp&$file=" + encodedLib + "#UTgreet\">"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("?$debug=pp&$file=" + encodedLib + "#UTbox\">"), std::string::npos) << body;
  // A def of this file: an anchor, and calls link to it within the page.
  EXPECT_NE(body.find("<font size=\"+1\" color=blue><a name=\"UTlocal\">local</a></font>"), std::string::npos)
      << body;
  EXPECT_NE(body.find("<a href=\"#UTlocal\">"), std::string::npos) << body;

  // Following the link: the include's display with the anchor.
  std::string shown = bodyOf(get("/main.kvx?$debug=pp&$file=" + encodedLib));
  EXPECT_NE(shown.find("<h2> File: " + lib + " </h2>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<a name=\"UTgreet\">greet</a>"), std::string::npos) << shown;

  // The link on an include's name asks for the file by that name: it is
  // shown under it, so the link's #lib.kvx finds the anchor.
  std::string byName = bodyOf(get("/main.kvx?$debug=pp&$file=lib.kvx"));
  EXPECT_EQ(byName.find("<a name=\"lib.kvx\">\n<h2> File: lib.kvx </h2>\n<script>line=0; filename=\"lib.kvx\";"),
            byName.find("<a name=\""))
      << byName;
  EXPECT_NE(byName.find("<a name=\"UTgreet\">greet</a>"), std::string::npos) << byName;

  // A file the page does not include is parsed and shown by itself.
  server.writeFile("alone.kvx", "<def solo>1</def>\n");
  std::string alone = bodyOf(get("/main.kvx?$debug=pp&$file=alone.kvx"));
  EXPECT_NE(alone.find("<h2> File: alone.kvx </h2>"), std::string::npos) << alone;
  EXPECT_NE(alone.find("<a name=\"UTsolo\">solo</a>"), std::string::npos) << alone;
  // A page with syntax errors gets the syntax-error page instead.
  server.writeFile("main.kvx", "<include lib.kvx>\n<? 1 + >\n");
  EXPECT_NE(bodyOf(get("/main.kvx?$debug=pp")).find("Syntax Errors Found"), std::string::npos);
}

TEST_F(DevelopmentPages, DisplayDetails) {
  // Each line tests one thing: a tab, markup that would end the display's own pre block, a comment
  // inside a tag that closes on the next line, and a target for the position marker.
  server.writeFile("text.kvx", "a\tb\n</pre><script>x</script>\n<? 1 // note\n>\nlast line\n");
  std::string body = bodyOf(get("/text.kvx?$debug=pp&$line=5&$column=1"));
  // A tab at column 2 goes to column 9.
  EXPECT_NE(body.find("<pre>\na       b\n"), std::string::npos) << body;
  // Source text must arrive escaped; otherwise the page's own tags would close the display and its
  // script would run in the developer's browser.
  EXPECT_NE(body.find("&lt;/pre&gt;&lt;script&gt;x&lt;/script&gt;"), std::string::npos) << body;
  EXPECT_EQ(body.find("<script>x"), std::string::npos) << body;
  EXPECT_NE(body.find("<font color=\"red\"><i>// note"), std::string::npos) << body;
  EXPECT_NE(body.find("\n<a name=\"here\"><font color=\"ff0000\"><blink><b>-></b></blink></font></a>last line"),
            std::string::npos)
      << body;
  // Line numbers only for the component editor.
  EXPECT_EQ(body.find("lnr("), std::string::npos);
  std::string numbered = bodyOf(get("/text.kvx?$debug=pp", "Cookie: kcomplevel=1\r\n"));
  EXPECT_NE(numbered.find("\n<script>lnr(1)</script>a"), std::string::npos) << numbered;
  EXPECT_NE(numbered.find("\n&nbsp;&nbsp;2  &lt;/pre"), std::string::npos) << numbered;
  EXPECT_NE(numbered.find("function ldef(line,end){"), std::string::npos);
}

// The marker decides how the source is prepared: "n" leaves it untouched, while "%" wraps the
// language's tags so that an HTML editor can tell them from plain markup.
TEST_F(DevelopmentPages, PageForEditors) {
  const std::string source = "<p>text</p>\n<def a x><? x></def>\ntext <a x=1> and <a x=2>\n";
  server.writeFile("edit.kvx", source);
  EXPECT_EQ(bodyOf(get("/edit.kvx?$debug=wy&$marker=n")), source);
  // The %25 decodes to a single "%". A def is wrapped as one piece together with the newline after
  // it, each call is wrapped by itself, and ordinary HTML such as the paragraph stays bare.
  EXPECT_EQ(bodyOf(get("/edit.kvx?$debug=wy&$marker=%25")),
            "<p>text</p>\n<%<def a x><? x></def>\n%>text <%<a x=1>%> and <%<a x=2>%>\n");
  // FrontPage asks without $debug and gets "%" markers.
  std::string editor = bodyOf(get("/edit.kvx", "User-Agent: Microsoft FrontPage 4.0\r\n"));
  EXPECT_NE(editor.find("<%<def a x>"), std::string::npos) << editor;
  // What the editor gets back compiles to the same page.
  server.writeFile("back.kvx", bodyOf(get("/edit.kvx?$debug=wy&$marker=c")));
  // The new page is compiled by this request, so the output comes from the address in its Location
  // header.
  std::string first = get("/back.kvx");
  std::string run = bodyOf(get(headerOf(first, "Location")));
  // The empty line is what remains of the def: the newline after the paragraph and the one after
  // the def both stay.
  EXPECT_EQ(run, "<p>text</p>\n\ntext 1 and 2\n");
}

// Opening the source display with the component editor's cookie leaves a record of page, time and
// address; that record then lets the same address fetch that page for editing.
TEST_F(DevelopmentPages, EditPermissionLetsTheEditorFetchPagesForAWhile) {
  server.writeFile("edit.kvx", "<? 1>");
  ini(std::string(kDeveloper) + "editpermission=60\n");
  get("/edit.kvx?$debug=pp", "Cookie: kcomplevel=1\r\n");
  fs::path file = server.docroot / ".korvexeditperm";
  ASSERT_TRUE(fs::exists(file));
  // The record has three fields separated by white space. The time is read just to get to the
  // address behind it.
  std::ifstream in(file);
  std::string path, address;
  long long when = 0;
  in >> path >> when >> address;
  EXPECT_EQ(path, page("edit.kvx"));
  EXPECT_EQ(address, "127.0.0.1");

  // Calls the check directly, with a configuration of its own, against the file that the server
  // wrote. Each refusal below changes one thing: the address, the page, or the permitted time,
  // where 0 turns the permission off.
  Configuration config;
  setOptionFromText(config, Option::Editpermission, "60");
  std::string user;
  EXPECT_TRUE(checkEditPermission(config, page("edit.kvx"), "127.0.0.1", user));
  EXPECT_FALSE(checkEditPermission(config, page("edit.kvx"), "10.1.1.1", user));
  EXPECT_FALSE(checkEditPermission(config, page("other.kvx"), "127.0.0.1", user));
  setOptionFromText(config, Option::Editpermission, "0");
  EXPECT_FALSE(checkEditPermission(config, page("edit.kvx"), "127.0.0.1", user));
  // A visitor at the same address now may fetch the page for editing.
  ini(std::string(kVisitor) + "editpermission=60\n");
  // Compare the refusal in VisitorsNeverSeeSource: the configuration names another machine there
  // as well, so here the record makes the difference.
  EXPECT_EQ(bodyOf(get("/edit.kvx?$debug=wy&$marker=n")), "<? 1>");
}

TEST_F(DevelopmentPages, DebugFileShowsTheStateThroughErrlib) {
  // The test later fetches the debug file by its /korvex2.0/debug/ URL, so the directory lies
  // under sysroot and not under root as elsewhere.
  fs::path debugdir = server.sysroot / "debug";
  fs::create_directories(debugdir);
  ini(std::string(kDeveloper) + "debugdir=" + debugdir.string() + "\n");
  // The values are chosen to be hard to display: one holds markup that would break out of the
  // page, the other makes gl contain itself, which a naive dump would follow without end.
  server.writeFile("fail.kvx", "<let gl.note = \"</pre><script>alert(1)</script> //x\"><let gl.me = gl><? nothing>");
  std::string first = get("/fail.kvx");
  std::string failed = bodyOf(get(headerOf(first, "Location")));
  std::smatch url;
  // The capture is the link to the debug file. Its character class takes digits and dots, so it
  // also covers the dot before the extension.
  ASSERT_TRUE(std::regex_search(failed, url, std::regex("href=\"(/korvex2.0/debug/korvexerr[0-9.]+kvx)\"")))
      << failed;
  // The test did not put the library there; the failing request must have done so, as the debug
  // file needs it to run.
  EXPECT_TRUE(fs::exists(debugdir / "errlib.kvx"));
  // The debug file is a page: compiled, then run with the library.
  std::string redirect = get(url[1].str());
  std::string shown = bodyOf(get(headerOf(redirect, "Location")));
  EXPECT_NE(shown.find("<details class=\"kvxitem\" id=\"globvars\" open>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("&lt;/pre&gt;&lt;script&gt;alert(1)&lt;/script&gt; /"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("<script>alert"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Call Hierarchy"), std::string::npos) << shown;
  EXPECT_NE(shown.find(">gl</a>"), std::string::npos) << shown; // gl.me shows as the path gl
}

TEST_F(DevelopmentPages, ComponentEditorPagesAndFunctions) {
  fs::path editor = server.root / "compedit";
  fs::create_directories(editor);
  std::ofstream(editor / "korvex.kvx") << "editor home";
  std::ofstream(editor / "other.kvx") << "other page";
  server.writeFile("korvex.kvx", "the site's own");
  const std::string base = std::string(kDeveloper) + "compeditperm=rw\ncompeditdir=" + editor.string() +
                           "\ncompeditpath=" + editor.string() + "\n";
  ini(base);
  auto run = [&](const std::string &url, const std::string &headers = "") {
    std::string first = get(url, headers);
    std::string location = headerOf(first, "Location");
    return location.empty() ? bodyOf(first) : bodyOf(get(location, headers));
  };
  EXPECT_EQ(run("/korvex.kvx"), "editor home");
  EXPECT_EQ(run("/korvex.kvx?t=other.kvx"), "other page");
  std::string refused = run("/korvex.kvx?t=../x.kvx");
  EXPECT_NE(refused.find("Include filenames must"), std::string::npos) << refused;
  // Preprocessing the editor's includes writes files: a developer's request.
  run("/korvex.kvx?$debug=inc&inc=other.kvx&quiet=1");
  EXPECT_TRUE(fs::exists(editor / "other.kvi"));
  fs::remove(editor / "other.kvi");
  ini(std::string(kVisitor) + base.substr(std::string(kDeveloper).size()));
  EXPECT_EQ(run("/korvex.kvx?t=other.kvx&v=1"), "editor home"); // t is a developer's choice
  EXPECT_EQ(run("/korvex.kvx?$debug=inc&inc=other.kvx&quiet=1"), "editor home");
  EXPECT_FALSE(fs::exists(editor / "other.kvi"));

  ini(base + "secure=off\n");
  server.writeFile("src.kvx", "<p>hi</p><? 1>");
  server.writeFile("bad.kvx", "<? 1 + >");
  auto path = [&](const char *name) { return page(name); };
  server.writeFile("save.kvx", "<? _CompEditSave(\"" + path("out.kvx") + "\", \"" + path("src.kvx") + "\", \"%\")>," +
                                   "<? _CompEditSave(\"" + path("out2.kvx") + "\", \"" + path("bad.kvx") + "\", \"%\")>," +
                                   "<? _CompEditSave(\"/nonexistent/dir/x\", \"" + path("src.kvx") + "\", \"n\")>," +
                                   "<? _CompEditPerm()>,<def after>still running</def><after>");
  EXPECT_EQ(run("/save.kvx"), "true,false,No such file or directory,rw,still running");
  EXPECT_EQ(server.readFile("out.kvx"), "<p>hi</p><%<? 1>%>");
  EXPECT_FALSE(fs::exists(server.docroot / "out2.kvx"));
  // Back to the site's include path, and secure: no more saving.
  server.writeFile("ext.kvx", "<? _CompEditExtInclude()>|<? _CompEditSave(\"" + path("out3.kvx") + "\", \"" +
                                  path("src.kvx") + "\", \"%\")>");
  EXPECT_NE(run("/ext.kvx").find("function not allowed in secure mode"), std::string::npos);
  EXPECT_FALSE(fs::exists(server.docroot / "out3.kvx"));
}

} // namespace
