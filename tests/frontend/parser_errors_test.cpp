// Syntax errors: the messages of the error recovery (the error, the tokens
// expected, the restart point, the tokens inserted), the placement messages
// of the definition-only tags and of closing tags, and that any page still
// gives a whole tree.
#include <gtest/gtest.h>

#include <string>

#include "core/abort.h"
#include "support/parse_fixture.h"

namespace {

struct ErrorCase {
  const char *page;
  const char *tree;
  std::string messages;
};

// Each page in a fresh request.
void expectErrors(const ErrorCase *cases, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    ParseFixture f;
    EXPECT_EQ(f.parse(cases[i].page), cases[i].tree) << cases[i].page;
    EXPECT_EQ(f.messages(), cases[i].messages) << cases[i].page;
    EXPECT_FALSE(compiledClean(f.context())) << cases[i].page;
  }
}

constexpr char kTermStarts[] =
    "Ident Integer Real QuotedString - null emptytuple defbody this parent creator ( true false ! ";
constexpr char kAfterTerm[] = "+ - * / % [ . < > <= >= == != && || ";

TEST(SyntaxErrors, RecoveryMessages) {
  const std::string afterCondition = std::string("1:10 Syntax error, expected tokens: ") + kAfterTerm;
  const std::string missingTerm = std::string("1:12 Syntax error, expected tokens: ") + kTermStarts;
  const std::string afterLetName = std::string("1:7 Syntax error, expected tokens: = ") + kAfterTerm;
  const std::string afterTuple = std::string("1:14 Syntax error, expected tokens: = ") + kAfterTerm;
  const ErrorCase cases[] = {
      // a condition has no arithmetic at its top; the repair completes x + 1 to (x + 1).Ident
      {"<if a + 1>x</if>", "[(ifbool (. (+ a 1) #0) [\"x\"] [])]",
       ("1:10 syntax error | " + afterCondition + " | 1:10 token inserted: . | 1:10 token inserted: Ident")},
      // the step of <for> is required
      {"<for i=1 10>x</for>", "[(for (= i 1) 10 #0 [\"x\"] [])]",
       ("1:12 syntax error | " + missingTerm + " | 1:12 token inserted: Ident")},
      // tokens are skipped up to one of the restart set
      {"<let x, y = 1>", "[(= x (, #0 y)) (= 1 #0)]",
       ("1:7 syntax error | " + afterLetName +
        " | 1:7 token inserted: = | 1:7 token inserted: Ident | 1:11 syntax error | 1:11 Syntax error, expected "
        "tokens: >  | 1:13 restart point | 1:13 token inserted: > | 1:14 syntax error | " +
        afterTuple + " | 1:14 token inserted: = | 1:14 token inserted: Ident")},
      // an open <if> at the end of the page: only </if is expected
      {"<if a>x", "[(ifbool a [\"x\"] [])]",
       "1:8 syntax error | 1:8 Syntax error, expected tokens: /if | 1:8 token inserted: </if"},
      {"<while x>a<for i=1 2 3>b</while>c", "[(while x [\"a\" (for (= i 1) 2 3 [\"b\"] [])]) \"c\"]",
       "1:26 syntax error | 1:26 Syntax error, expected tokens: </for  | 1:26 token inserted: </for"},
      // an environment left open: the expected closing tag is named after it
      {"<defenv e>a</defenv><e>text", "[(defenv e [] [\"a\"]) (usercall120 e [] [\"text\"] close0)]",
       "1:28 syntax error | 1:28 Syntax error, expected tokens: /e | 1:28 token inserted: /e"},
      // after <defclass c> nothing but <inherit> may follow, not even a line break
      {"<defclass c>\n<inherit></defclass>", "[(class c [] [])]",
       "1:13 syntax error | 1:13 Syntax error, expected tokens: <Inherit  | 1:13 token inserted: <Inherit | "
       "1:13 token inserted: > | 2:2 syntax error | 2:2 Syntax error, expected tokens: /def | 2:11 restart point"},
      {"<defclass c><inherit>", "[(class c [] [])]",
       "1:22 syntax error | 1:22 Syntax error, expected tokens: /def | 1:22 token inserted: </defclass"},
      // a closing tag of a def reaches the parser and is out of place
      {"<def b>x</def><b>bold</b>", "[(def b [] [\"x\"]) (usercall120 b []) \"bold\"]",
       "1:23 syntax error | 1:23 Syntax error, expected tokens: _EndOfFile  | 1:26 restart point"},
      // after <callenv a / b every "." binds to b: the repair reduces a / b first
      {"<callenv a / b", "[(callenv #0 (/ a b) [] [])]",
       "1:15 unexpected end of file | 1:15 syntax error | 1:15 Syntax error, expected tokens: " +
           std::string(kAfterTerm) +
           " | 1:15 token inserted: . | 1:15 token inserted: Ident | 1:15 token inserted: ( | "
           "1:15 token inserted: ) | 1:15 token inserted: > | 1:15 token inserted: </callenv"},
      {"<? 1 +>x<? 2 ++ 3>y", "[(output (+ 1 #0)) \"x\" (output (+ (+ 2 #0) 3)) \"y\"]",
       ("1:7 syntax error | 1:7 Syntax error, expected tokens: " + std::string(kTermStarts) +
        " | 1:7 token inserted: Ident | 1:15 syntax error | 1:15 Syntax error, expected tokens: " + kTermStarts +
        " | 1:15 token inserted: Ident")},
  };
  expectErrors(cases, std::size(cases));
}

TEST(SyntaxErrors, ExpectedTokenListStopsAt255Characters) {
  ParseFixture f;
  f.parse("<writefile \"f\">a");
  // Everything that can start a statement is acceptable, and </writefile:
  // the names that fit into 255 characters, each followed by a blank.
  const std::string expected =
      "Ident Integer Real QuotedString HTMLText <dbquery <dbupdate TOKdbfname <assign <UserTag <UserEnvironment "
      "<include <shell <mail - null emptytuple defbody this parent creator ( true false ! <writefile </writefile "
      "<let <kvx wytablemark wytableendmark <while ";
  EXPECT_EQ(expected.size(), 255u);
  EXPECT_EQ(f.messages(), "1:17 syntax error | 1:17 Syntax error, expected tokens: " + expected +
                              " | 1:17 token inserted: </writefile");
}

TEST(SyntaxErrors, DefinitionOnlyTagsOutsideDefinitions) {
  ParseFixture f;
  EXPECT_EQ(f.parse("<defhtml><defpara><defwysiwyg><defcontpara><definpara><deftranspara><defautoclose>"
                    "<defnowysiwyg><defremovecdata>"),
            "[]");
  EXPECT_EQ(f.messages(), "1:2 defhtml must be used  within a def or defenv | "
                          "1:11 defpara must be used within a def or defenv | "
                          "1:20 defwyiwyg must be used  within a def or defenv | "
                          "1:32 defcontpara must be used within a defenv | "
                          "1:45 definpara must be used within a defenv | "
                          "1:56 definpara must be used within a defenv | "
                          "1:70 defautoclose must be used  within a defenv | "
                          "1:84 defnowyiwyg must be used  within a def or defenv | "
                          "1:98 defremovecdata must be used  within a defenv");
  // Inside any definition they set the flags; after its end they are out of place again.
  f.clearMessages();
  EXPECT_EQ(f.parse("<def d><defhtml><defpara>x</def><defremovecdata>"), "[(def d [] [\"x\"] flags=6)]");
  EXPECT_EQ(f.messages(), "1:34 defremovecdata must be used  within a defenv");
  f.clearMessages();
  EXPECT_EQ(f.parse("<defenv e><def inner>i</def><defautoclose>x</defenv>"),
            "[(defenv e [] [(def inner [] [\"i\"]) \"x\"] flags=1)]");
  EXPECT_EQ(f.messages(), "");
}

TEST(SyntaxErrors, ClosingTagOfAnotherEnvironment) {
  ParseFixture f;
  EXPECT_EQ(f.parse("<defenv e1>a</defenv><defenv e3>c</defenv><e1>x</e3>"),
            "[(defenv e1 [] [\"a\"]) (defenv e3 [] [\"c\"]) (usercall120 e1 [] [\"x\"] close0)]");
  EXPECT_EQ(f.messages(), "1:49 Invalid closing tag: e3 | 1:44 Begin of unclosed tag: e1");
  // A closing tag the repair inserted has no name and is not compared.
  f.clearMessages();
  EXPECT_EQ(f.parse("<e1>y"), "[(usercall120 e1 [] [\"y\"] close0)]");
  EXPECT_EQ(f.messages(), "1:6 syntax error | 1:6 Syntax error, expected tokens: /e1 | 1:6 token inserted: /e1");
}

TEST(SyntaxErrors, ManyErrorsStillGiveAWholeTree) {
  ParseFixture f;
  std::string page = "<def f a>x</def>";
  for (int i = 0; i < 50; ++i) page += "t<? ) (><if a +><f 1 =>< for></while><let 3 = ></defclass>";
  f.parse(page);
  EXPECT_FALSE(compiledClean(f.context()));
  std::string messages = f.messages();
  // every error is reported (none lost while repairing), and the tree holds
  // every text and call in order
  std::size_t errors = 0;
  for (std::size_t at = 0; (at = messages.find("syntax error", at)) != std::string::npos; ++at) ++errors;
  EXPECT_GE(errors, 50u * 5);
  std::size_t texts = 0;
  for (Node *n = f.tree; n; n = n->next)
    if (n->kind == TKtext) ++texts;
  EXPECT_GE(texts, 50u);
}

TEST(SyntaxErrors, NestingLimitOfTags) {
  std::string definition = "<defenv e>x</defenv>";
  std::string open, close;
  for (int i = 0; i < 498; ++i) open += "<e>", close += "</e>";
  ParseFixture f;
  f.parse(definition + open + close);
  EXPECT_TRUE(compiledClean(f.context())) << f.messages();
  // one more ends the compilation with the fatal error
  ParseFixture g;
  EXPECT_THROW(g.parse(definition + open + "<e>" + close + "</e>"), RequestAborted);
  EXPECT_NE(g.errorLog().find("Too many nested tags"), std::string::npos);
}

TEST(SyntaxErrors, DeepNestingIsRepaired) {
  ParseFixture f;
  // 400 open <if> blocks: one error at the end, 400 closing tags inserted.
  std::string page;
  for (int i = 0; i < 400; ++i) page += "<if x>";
  f.parse(page + "t");
  std::string messages = f.messages();
  EXPECT_EQ(messages.find("syntax error"), messages.rfind("syntax error"));
  std::size_t inserted = 0;
  for (std::size_t at = 0; (at = messages.find("token inserted: </if", at)) != std::string::npos; ++at) ++inserted;
  EXPECT_EQ(inserted, 400u);
  // Errors at ever deeper nesting (every one with its own completion).
  ParseFixture g;
  std::string nested = "<? ";
  for (int i = 0; i < 1000; ++i) nested += "(+";
  g.parse(nested + ">");
  EXPECT_FALSE(compiledClean(g.context()));
}

} // namespace
