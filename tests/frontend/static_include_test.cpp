// Static includes: the file's tokens in place of the tag, the include-name
// checks under secure, the search along the include path and its messages,
// the nesting limit, <includeonce>.
#include <gtest/gtest.h>

#include <string>

#include "core/abort.h"
#include "frontend/definitions.h"
#include "frontend/search_path.h"
#include "support/scan_fixture.h"

namespace {

// Tests put files into the fixture's directory with write(), scan a page, and compare the returned
// token string and the collected messages with exact expected text.
class StaticInclude : public ::testing::Test, public ScanFixture {};

TEST_F(StaticInclude, FileTokensStandInPlaceOfTheTag) {
  // The include file defines f and also holds text. The page uses <f> after the tag, and it comes
  // out as a UserTag, so a definition read from an include is in force for the rest of the page.
  // The text tokens "in\n" and "b" stay separate, because a token does not run across the end of a
  // file.
  write("inc.kvx", "<def f>x</def>in\n");
  EXPECT_EQ(scanFile("page.kvx", "a<include inc.kvx>b<f>"),
            "6:HTMLText(\"a\") 74:<def 1:Ident(f) 18:> 6:HTMLText(\"x\") 78:</def 6:HTMLText(\"in\\n\") "
            "6:HTMLText(\"b\") 13:<UserTag(f 120) 18:> 0:_EndOfFile");
  EXPECT_EQ(messages(), "");
  // The page is source 1 and the include file source 2. This is asserted, not just expected,
  // because the next lines dereference entry 2.
  ASSERT_EQ(ctx->sources->count, 2u);
  EXPECT_STREQ(sourceFile(context(), 2)->includeName, "inc.kvx");
  EXPECT_EQ(std::string(sourceFile(context(), 2)->fileName), (directory / "inc.kvx").string());
}

TEST_F(StaticInclude, TheFormsOfTheName) {
  // The two files hold different letters, so the text token shows which one was opened: i for
  // inc.kvx and s for sub/inc.kvx.
  write("inc.kvx", "i");
  write("sub/inc.kvx", "s");
  struct {
    const char *page, *tokens;
  } cases[] = {
      {"<include name=\"inc.kvx\"/>.", "6:HTMLText(\"i\") 6:HTMLText(\".\") 0:_EndOfFile"},
      {"<include 'inc.kvx'>.", "6:HTMLText(\"i\") 6:HTMLText(\".\") 0:_EndOfFile"},
      {"<include\n  inc.kvx \n>.", "6:HTMLText(\"i\") 6:HTMLText(\".\") 0:_EndOfFile"},
      {"<include name=sub/inc.kvx/>.", "6:HTMLText(\"s\") 6:HTMLText(\".\") 0:_EndOfFile"},
      {"<kvx include \"sub/inc.kvx\">.", "59:<kvx 6:HTMLText(\"s\") 6:HTMLText(\".\") 0:_EndOfFile"},
  };
  // Quotes, the name= attribute, a closing slash and line breaks around the name lead to the same
  // tokens. The <kvx include form differs only in the <kvx token that precedes the included text.
  for (const auto &c : cases) EXPECT_EQ(scanFile("page.kvx", c.page), c.tokens) << c.page;
  EXPECT_EQ(messages(), "");
}

TEST_F(StaticInclude, AnythingElseInTheNameIsIllegal) {
  write("y.kvx", "y");
  // Characters that do not belong to the name are reported one by one and skipped, and the include
  // still takes place. With the tag at column 1, x stands at 10, z at 11, the quote at 13 and a at
  // 14; the blanks between them give no message. The lone quote does not start a string, or it
  // would have swallowed y.kvx.
  EXPECT_EQ(scanFile("page.kvx", "<include xz \"a y.kvx>."), "6:HTMLText(\"y\") 6:HTMLText(\".\") 0:_EndOfFile");
  EXPECT_EQ(messages(), "1:10 illegal character: x | 1:11 illegal character: z | 1:13 illegal character: \" | "
                        "1:14 illegal character: a");
}

TEST_F(StaticInclude, MissingFileIsReportedAndTheRestOfThePageRead) {
  // The empty entry between the two semicolons is dropped: the second message lists just the two
  // directories, the later one on a line of its own.
  setOptionFromText(config, Option::Include, "/nonexistent/a;;/nonexistent/b");
  EXPECT_EQ(scanFile("page.kvx", "a\n  <include none.kvx>b"), "6:HTMLText(\"a\\n\") 6:HTMLText(\"  \") 6:HTMLText(\"b\") 0:_EndOfFile");
  EXPECT_EQ(messages(), "2:1 File not found in search path: none.kvx | "
                        "2:1 Include Path is /nonexistent/a\n\t\t/nonexistent/b");
  // The message belongs to the page that holds the tag, which is source 1. The assertion above the
  // read keeps an empty list from being dereferenced.
  ASSERT_NE(ctx->errors->messageHead, nullptr);
  EXPECT_EQ(ctx->errors->messageHead->pos.file, 1);
}

TEST_F(StaticInclude, NamesAreCheckedUnderSecure) {
  // Each row trips one check. The .. check is shown with includeall=off, while the checks for a
  // relative name and for the ending hold with includeall=on as well.
  struct {
    const char *name, *includeall, *message;
  } cases[] = {
      {"../x.kvx", "off", "Include filenames must not contain .. when working with includeall=off"},
      {"/etc/x.kvx", "on", "Include filenames must be relative and end on .kvx or .html"},
      {"x.txt", "on", "Include filenames must be relative and end on .kvx or .html"},
      {"x", "on", "Include filenames must be relative and end on .kvx or .html"},
  };
  for (const auto &c : cases) {
    // A failed check aborts the request, so each case runs in a fixture of its own, with its own
    // configuration and error log. The log line is the message, " : " and the name, as in "... end
    // on .kvx or .html : x.txt".
    ScanFixture f;
    setOptionFromText(f.config, Option::Includeall, c.includeall);
    std::string page = std::string("<include ") + c.name + ">";
    EXPECT_THROW(f.scan(page), RequestAborted) << c.name;
    EXPECT_NE(f.errorLog().find(std::string(c.message) + " : " + c.name), std::string::npos) << f.errorLog();
  }
}

TEST_F(StaticInclude, WithoutSecureAnyNameIsSearched) {
  // This name would fail under secure on two counts: it is absolute and it ends on .txt. With
  // secure off, the absolute name is opened although no include path was set for it.
  std::string absolute = write("plain.txt", "p");
  setOptionFromText(config, Option::Secure, "off");
  EXPECT_EQ(scan("<include " + absolute + ">"), "6:HTMLText(\"p\") 0:_EndOfFile");
}

TEST_F(StaticInclude, WithoutAConfigurationTheDefaultsApply) {
  // With no configuration the include path is empty, so the second message ends right after "is ".
  // Secure counts as on, which is why x.txt aborts the request while x.kvx merely fails to be
  // found.
  ctx->env->configuration = nullptr;
  EXPECT_EQ(scan("<include x.kvx>"), "0:_EndOfFile");
  EXPECT_EQ(messages(), "1:1 File not found in search path: x.kvx | 1:1 Include Path is ");
  EXPECT_THROW(scan("<include x.txt>"), RequestAborted);
}

// n1 includes n2 ... up to n<depth>, which holds the text "end".
void writeChain(ScanFixture &f, int depth) {
  // For a depth of 3, n1 includes n2, n2 includes n3, and n3 gets the text. For a depth of 1 the
  // loop does not run and n1 is the text file.
  for (int i = 1; i < depth; ++i)
    f.write("n" + std::to_string(i) + ".kvx", "<include n" + std::to_string(i + 1) + ".kvx>");
  f.write("n" + std::to_string(depth) + ".kvx", "end");
}

TEST_F(StaticInclude, FourteenNestedIncludesAndNoMore) {
  // The page is not counted: n1 to n14 are fourteen levels below it, and the text of the innermost
  // one still arrives.
  writeChain(*this, 14);
  EXPECT_EQ(scanFile("page.kvx", "<include n1.kvx>."), "6:HTMLText(\"end\") 6:HTMLText(\".\") 0:_EndOfFile");
  ScanFixture deeper;
  writeChain(deeper, 15);
  EXPECT_THROW(deeper.scanFile("page.kvx", "<include n1.kvx>."), RequestAborted);
  // The refusal comes at the tag in n14.kvx that asks for the fifteenth level. Column 10 is where
  // the name starts, after the nine characters of "<include ".
  EXPECT_NE(deeper.errorLog().find("n14.kvx 1/10 Include files too deeply nested"), std::string::npos)
      << deeper.errorLog();
}

TEST_F(StaticInclude, IncludeOnce) {
  // The mark takes effect when the file itself is read, so its first inclusion still yields "o"
  // and the third tag of the page yields nothing. twice.kvx has no mark and yields "t" both times.
  write("once.kvx", "<includeonce>o");
  write("twice.kvx", "t");
  EXPECT_EQ(scanFile("page.kvx", "<include once.kvx><include twice.kvx><include once.kvx><include twice.kvx>"),
            "6:HTMLText(\"o\") 6:HTMLText(\"t\") 6:HTMLText(\"t\") 0:_EndOfFile");
  // In the page itself it does nothing.
  EXPECT_EQ(scanFile("other.kvx", "<includeonce>x"), "6:HTMLText(\"x\") 0:_EndOfFile");
}

TEST_F(StaticInclude, TextCompiledAtRunTimeIncludesNothing) {
  write("inc.kvx", "i");
  // The file exists and could be found, so the missing "i" token and the empty message list come
  // from this flag alone: the tag is read and dropped silently.
  ctx->definitions->runTimeText = true;
  EXPECT_EQ(scan("a<include inc.kvx>b"), "6:HTMLText(\"a\") 6:HTMLText(\"b\") 0:_EndOfFile");
  EXPECT_EQ(messages(), "");
  // The name is checked all the same.
  EXPECT_THROW(scan("<include inc.txt>"), RequestAborted);
}

TEST_F(StaticInclude, ComponentEditorSearchesTheDebugPathFirst) {
  // Both files answer to the same name, and their text tells which directory was searched first.
  write("inc.kvx", "normal");
  write("debug/inc.kvx", "debug");
  setOptionFromText(config, Option::Debugpath, (directory / "debug").string());
  EXPECT_EQ(scanFile("page.kvx", "<include inc.kvx>"), "6:HTMLText(\"normal\") 0:_EndOfFile");
  // Setting the debug path is not enough, as the scan before this shows. It comes first only while
  // componentLevel is set.
  ctx->errors->componentLevel = 1;
  EXPECT_EQ(scanFile("page.kvx", "<include inc.kvx>"), "6:HTMLText(\"debug\") 0:_EndOfFile");
}

TEST_F(StaticInclude, AnIncludeFileEndsWhereverItsTextEnds) {
  // Inside a tag, a string or a comment: scanning goes on after the include
  // tag in page text; only the page's own end reports.
  write("tag.kvx", "<? x");
  // The unfinished string gives neither a token nor a message; only the <? before it appears. The
  // unfinished comment in the next file leaves no trace at all.
  write("string.kvx", "<? \"abc");
  write("comment.kvx", "/* c");
  EXPECT_EQ(scanFile("page.kvx", "<include tag.kvx>y<include string.kvx>z<include comment.kvx>."),
            "73:<? 1:Ident(x) 6:HTMLText(\"y\") 73:<? 6:HTMLText(\"z\") 6:HTMLText(\".\") 0:_EndOfFile");
  EXPECT_EQ(messages(), "");
}

TEST_F(StaticInclude, EnvironmentsMayOpenInOneFileAndCloseInAnother) {
  // The open environment stays on the tag stack when the include file ends, so the </e> in the
  // page finds its partner there and closes it in the ordinary way.
  write("open.kvx", "<defenv e>x</defenv><e>");
  EXPECT_EQ(scanFile("page.kvx", "<include open.kvx>in</e>"),
            "79:<defenv 1:Ident(e) 18:> 6:HTMLText(\"x\") 80:</defenv 14:<UserEnvironment(e 120) 18:> "
            "6:HTMLText(\"in\") 17:</UserEnvironment(e 0) 0:_EndOfFile");
}

TEST(SearchPath, DirectoriesInOrder) {
  ScanFixture f;
  std::string first = (f.directory / "one").string(), second = (f.directory / "two").string();
  f.write("two/x.kvx", "2");
  // Writing a file below one/dir.kvx makes dir.kvx itself a directory, which the later lookup
  // needs.
  f.write("one/dir.kvx/keep", "");
  // The first directory lacks x.kvx, the empty entry is passed over, and the second one matches.
  // Its trailing slash is not doubled in the resulting path.
  SearchResult found = searchPath(first + ";;" + second + "/", "x.kvx");
  EXPECT_EQ(found.status, SearchStatus::Found);
  EXPECT_EQ(found.path, second + "/x.kvx");
  // A directory is not a file.
  EXPECT_EQ(searchPath(first, "dir.kvx").status, SearchStatus::NotFound);
  // An empty path has no directory to look in and counts as not found, whereas an empty name is
  // illegal.
  EXPECT_EQ(searchPath("", "x.kvx").status, SearchStatus::NotFound);
  EXPECT_EQ(searchPath(first, std::string(5000, 'a')).status, SearchStatus::TooLong);
  EXPECT_EQ(searchPath(first, "").status, SearchStatus::Illegal);
  // The explicit length of 3 keeps the zero byte and the y in the string; without it the name
  // would be just "x" and the check would not be reached.
  EXPECT_EQ(searchPath(first, std::string("x\0y", 3)).status, SearchStatus::Illegal);
  EXPECT_STREQ(searchStatusText(SearchStatus::TooLong), "Resulting file name too long");
  EXPECT_STREQ(searchStatusText(SearchStatus::Illegal), "Illegal search path or name");
}

} // namespace
