// The scanner's rules, mode by mode: page texts and the token streams they
// give (number:name(attribute), see support/scan_driver.h).
#include <gtest/gtest.h>

#include <string>

#include "frontend/tokens.h"
#include "support/scan_fixture.h"

namespace {

// The whole token stream is compared as one string, so a changed number, name or attribute
// anywhere in a page fails the case. The number matters as much as the name, since two tokens can
// print alike: 18 ends a tag and 45 compares, and both show as >.
struct Case {
  const char *page;
  const char *tokens;
};

// Googletest builds a new fixture object for each TEST_F, so a tag defined in one test is unknown
// in the next. Within one test all pages go through the same request and see the definitions made
// before them.
class Scanner : public ::testing::Test, public ScanFixture {
protected:
  // The cases share the fixture's request and run in list order. A case that defines a name
  // changes how later cases read that name, so put it last, or define the name in a scan before
  // the list on purpose. Messages are not looked at here; a test that cares calls messages()
  // afterwards.
  void expectTokens(std::initializer_list<Case> cases) {
    for (const Case &c : cases) EXPECT_EQ(scan(c.page), c.tokens) << "page: " << c.page;
  }
  // The decoded text of the first QuotedString of a page.
  std::string firstString(std::string_view page) {
    // The source is opened with a pointer and a length, so the bytes are kept in the fixture's
    // pageText, which outlives this call, and not in the caller's view or a local string.
    pageText = std::string(page);
    openTextSource(context(), pageText.data(), pageText.size());
    for (int token = nextToken(context()); token != TokEndOfFile; token = nextToken(context())) {
      // The driver sees each token before the next one is fetched. The end of the file stops the
      // loop first and is not passed to it.
      driver.observe(context(), token);
      if (token == TokQuotedString) {
        const TokenAttribute &a = tokenAttribute(context());
        return std::string(a.text, a.textLength);
      }
    }
    // A result no case expects, so that a page without a string token cannot pass for the page
    // whose string is empty.
    return "(none)";
  }
};

// Besides sample names this pins the ends of the table: 103 is the last number with a name, and
// 104 and -1 give "?" instead of reading outside it. Numbers 18 and 45 share the name >, so a
// message that lists expected tokens by name does not tell them apart.
TEST(Tokens, NumbersAndNamesAreThoseMessagesPrint) {
  EXPECT_STREQ(tokenName(0), "_EndOfFile");
  EXPECT_STREQ(tokenName(17), "</UserEnvironment");
  EXPECT_STREQ(tokenName(18), ">");
  EXPECT_STREQ(tokenName(45), ">");
  EXPECT_STREQ(tokenName(58), "<let");
  EXPECT_STREQ(tokenName(82), "<Inherit");
  EXPECT_STREQ(tokenName(85), "/>");
  EXPECT_STREQ(tokenName(103), "NOTOP");
  EXPECT_STREQ(tokenName(104), "?");
  EXPECT_STREQ(tokenName(-1), "?");
}

// These are the values the parser works with when error recovery inserts a token the page lacks.
// The string must be an empty text and not a null pointer, which EXPECT_STREQ tells apart, and an
// inserted name is kNoIdent, not some real identifier.
TEST(Tokens, RepairedTokensGetEmptyAttributes) {
  TokenAttribute string = defaultAttribute(TokQuotedString);
  EXPECT_STREQ(string.text, "");
  EXPECT_EQ(string.textLength, 0u);
  TokenAttribute ident = defaultAttribute(TokIdent);
  EXPECT_EQ(ident.ident, kNoIdent);
  EXPECT_EQ(ident.integer, 0);
  EXPECT_EQ(ident.real, 0.0);
  EXPECT_EQ(ident.textNode, nullptr);
  EXPECT_EQ(defaultAttribute(TokDbquery).ident, kNoIdent);
}

// A run ends after its line end, which stays with the text before it, so "e\r\n" is one token and
// the empty line after it another. A tab, %, / and ] each come out as a run of their own, while
// blanks stay inside the run.
TEST_F(Scanner, PageTextRuns) {
  expectTokens({
      {"plain text\nline two", "6:HTMLText(\"plain text\\n\") 6:HTMLText(\"line two\") 0:_EndOfFile"},
      {"a\tb%c/d]e\r\n\n",
       "6:HTMLText(\"a\") 6:HTMLText(\"\\t\") 6:HTMLText(\"b\") 6:HTMLText(\"%\") 6:HTMLText(\"c\") "
       "6:HTMLText(\"/\") 6:HTMLText(\"d\") 6:HTMLText(\"]\") 6:HTMLText(\"e\\r\\n\") 6:HTMLText(\"\\n\") "
       "0:_EndOfFile"},
      {"", "0:_EndOfFile"},
  });
}

TEST_F(Scanner, CommentsInPageText) {
  expectTokens({
      // A line comment takes its line end with it; a URL stays whole.
      {"a // note\nb", "6:HTMLText(\"a \") 6:HTMLText(\"b\") 0:_EndOfFile"},
      {"a //\nb", "6:HTMLText(\"a \") 6:HTMLText(\"b\") 0:_EndOfFile"},
      {"a //\r\nb", "6:HTMLText(\"a \") 6:HTMLText(\"b\") 0:_EndOfFile"},
      {"a //\tend", "6:HTMLText(\"a \") 0:_EndOfFile"},
      {"x://y", "6:HTMLText(\"x:\") 6:HTMLText(\"/\") 6:HTMLText(\"/\") 6:HTMLText(\"y\") 0:_EndOfFile"},
      {"a/* c\n */b", "6:HTMLText(\"a\") 6:HTMLText(\"b\") 0:_EndOfFile"},
      // The end of a script hidden in an HTML comment stays page text.
      {"// -->\nz", "6:HTMLText(\"// -->\\n\") 6:HTMLText(\"z\") 0:_EndOfFile"},
      {"//\t-->  \r\nz", "6:HTMLText(\"//\\t-->  \\r\\n\") 6:HTMLText(\"z\") 0:_EndOfFile"},
  });
}

TEST_F(Scanner, ProcessingInstructionsOnOneLineDisappear) {
  expectTokens({
      {"<?xml version=\"1.0\"?>rest", "6:HTMLText(\"rest\") 0:_EndOfFile"},
      {"<? x ?>|<? a > b ?>|<?" "?>", "6:HTMLText(\"|\") 6:HTMLText(\"|\") 0:_EndOfFile"},
      // Another ? or a line end before ?> makes it an output tag.
      {"<? x\n?>", "73:<? 1:Ident(x) 18:> 0:_EndOfFile"},
  });
  EXPECT_EQ(messages(), "2:1 illegal character: ?");
}

// A closing marker takes at most two line ends with it: of the three after </SERVER> one is left
// and becomes a run. The %> marker counts only after an opening <%, so the second one in the last
// <% page is text, split after the % like any other page text.
TEST_F(Scanner, ScriptMarkersAreSkipped) {
  expectTokens({
      {"<server>a</server>\n\nb", "6:HTMLText(\"a\") 6:HTMLText(\"b\") 0:_EndOfFile"},
      {"<SERVER>a</SERVER>\r\n\n\nb", "6:HTMLText(\"a\") 6:HTMLText(\"\\n\") 6:HTMLText(\"b\") 0:_EndOfFile"},
      {"<korvex-->a<!--korvex>b", "6:HTMLText(\"a\") 6:HTMLText(\"b\") 0:_EndOfFile"},
      {"<script language=\"korvex\">a<!--korvex--></script>\nb", "6:HTMLText(\"a\") 6:HTMLText(\"b\") 0:_EndOfFile"},
      {"<SCRIPT   LANGUAGE=\"skorvex\">a<!--korvex--></SCRIPT>\r\nb",
       "6:HTMLText(\"a\") 6:HTMLText(\"b\") 0:_EndOfFile"},
      {"<%a%>b%>c", "6:HTMLText(\"a\") 6:HTMLText(\"b\") 6:HTMLText(\"%\") 6:HTMLText(\">c\") 0:_EndOfFile"},
      // Mixed letter case, or no line end after the closing marker: page text.
      {"<Script language=\"korvex\">", "6:HTMLText(\"<Script\") 6:HTMLText(\" language=\\\"korvex\\\">\") 0:_EndOfFile"},
      {"</server>x", "6:HTMLText(\"</server\") 6:HTMLText(\">x\") 0:_EndOfFile"},
  });
}

// White space after < is dropped even when no tag follows, so "a < 5" gives "<5". A backslash
// after < is removed and keeps the word behind it from being a tag. The keyword must match as a
// whole and in lower case: <iffy> and <IF x> are both text.
TEST_F(Scanner, TagsWithoutDefinitionArePageText) {
  expectTokens({
      {"<b>bold</b>", "6:HTMLText(\"<b\") 6:HTMLText(\">bold\") 6:HTMLText(\"</b\") 6:HTMLText(\">\") 0:_EndOfFile"},
      {"a < 5", "6:HTMLText(\"a \") 6:HTMLText(\"<5\") 0:_EndOfFile"},
      {"< b >", "6:HTMLText(\"<b\") 6:HTMLText(\" >\") 0:_EndOfFile"},
      {"<\\if>", "6:HTMLText(\"<\") 6:HTMLText(\"if>\") 0:_EndOfFile"},
      {"<iffy>", "6:HTMLText(\"<iffy\") 6:HTMLText(\">\") 0:_EndOfFile"},
      {"<IF x>", "6:HTMLText(\"<IF\") 6:HTMLText(\" x>\") 0:_EndOfFile"},
      {"x ]]> y", "6:HTMLText(\"x \") 6:HTMLText(\"]\") 6:HTMLText(\"]\") 6:HTMLText(\"> y\") 0:_EndOfFile"},
      // An HTML comment is page text, but the language tags in it count.
      {"<!-- <? x> -->",
       "6:HTMLText(\"<!\") 6:HTMLText(\"-- \") 73:<? 1:Ident(x) 18:> 6:HTMLText(\" -->\") 0:_EndOfFile"},
  });
}

// Tags that take arguments give a separate 18 for their >, but <else>, <forsep> and closing tags
// such as </if> swallow it. A grammar change that expects 18 after one of these would no longer
// fit the stream.
TEST_F(Scanner, LanguageTags) {
  expectTokens({
      {"<if x>a<elsif y>b<else>c</if>",
       "69:<if 1:Ident(x) 18:> 6:HTMLText(\"a\") 71:<elsif 1:Ident(y) 18:> 6:HTMLText(\"b\") 70:<else "
       "6:HTMLText(\"c\") 72:</if 0:_EndOfFile"},
      // Script text gives the same tokens after the tag name.
      {"<kvx if x;>a</if>", "59:<kvx 69:<if 1:Ident(x) 18:> 6:HTMLText(\"a\") 72:</if 0:_EndOfFile"},
      {"<kvx if x; ? x; /if>", "59:<kvx 69:<if 1:Ident(x) 18:> 73:<? 1:Ident(x) 18:> 72:</if 0:_EndOfFile"},
      // White space and comments may stand between < and the name.
      {"< if x>", "69:<if 1:Ident(x) 18:> 0:_EndOfFile"},
      {"<\n\tif x>", "69:<if 1:Ident(x) 18:> 0:_EndOfFile"},
      {"</* c */if x>", "69:<if 1:Ident(x) 18:> 0:_EndOfFile"},
      {"<while c>x</while>", "62:<while 1:Ident(c) 18:> 6:HTMLText(\"x\") 63:</while 0:_EndOfFile"},
      {"<for i=1 10 1>x<forsep>,</for>",
       "64:<for 1:Ident(i) 25:= 2:Integer(1) 2:Integer(10) 2:Integer(1) 18:> 6:HTMLText(\"x\") 65:<forsep "
       "6:HTMLText(\",\") 66:</for 0:_EndOfFile"},
      {"<forin v a>x</forin>", "67:<forin 1:Ident(v) 1:Ident(a) 18:> 6:HTMLText(\"x\") 68:</forin 0:_EndOfFile"},
      {"<assign t>x</assign>", "12:<assign 1:Ident(t) 18:> 6:HTMLText(\"x\") 55:</assign 0:_EndOfFile"},
      {"<let x = 1>", "58:<let 1:Ident(x) 25:= 2:Integer(1) 18:> 0:_EndOfFile"},
      {"<defclass c><inherit a, b></defclass>",
       "81:<defclass 1:Ident(c) 18:> 82:<Inherit 1:Ident(a) 41:, 1:Ident(b) 18:> 83:</defclass 0:_EndOfFile"},
      {"<defbody><defbody x><callenv o.m()>x</callenv><return><return 1><break>",
       "84:<defbody 18:> 84:<defbody 1:Ident(x) 18:> 86:<callenv 1:Ident(o) 39:. 1:Ident(m) 40:( 53:) 18:> "
       "6:HTMLText(\"x\") 87:</callenv 88:<return 18:> 88:<return 2:Integer(1) 18:> 89:<break 0:_EndOfFile"},
      {"<defwysiwyg><defnowysiwyg><defpara><defcontpara><definpara><deftranspara><defhtml><defautoclose>"
       "<defremovecdata>",
       "90:<defwysiwyg 18:> 97:<defnowysiwyg 18:> 91:<defpara 18:> 92:<defcontpara 18:> 93:<definpara 18:> "
       "94:<deftranspara 18:> 95:<defhtml 18:> 96:<defautoclose 18:> 98:<defremovecdata 18:> 0:_EndOfFile"},
      {"<writefile f>x</writefile>", "56:<writefile 1:Ident(f) 18:> 6:HTMLText(\"x\") 57:</writefile 0:_EndOfFile"},
      // </shell, </mail and </include are followed by an end-of-tag token.
      {"<shell>ls</shell><mail to>m</mail>",
       "22:<shell 18:> 6:HTMLText(\"ls\") 23:</shell 18:> 24:<mail 1:Ident(to) 18:> 6:HTMLText(\"m\") 54:</mail "
       "18:> 0:_EndOfFile"},
      {"<include>x</include><include >",
       "20:<include 18:> 6:HTMLText(\"x\") 21:</include 18:> 20:<include 18:> 0:_EndOfFile"},
  });
}

// Several spellings share a token and differ only in the attribute: update, stamp and database are
// all token 9, with 6, 51 and 54. The name after <dbquery becomes that token's attribute, so in
// "q1_x a" only a is an Ident. All closing spellings give 19, so the scanner does not tell which
// tag they close.
TEST_F(Scanner, DatabaseTags) {
  expectTokens({
      {"<dbquery q>a</dbquery>", "8:<dbquery(q) 18:> 6:HTMLText(\"a\") 19:</db 0:_EndOfFile"},
      {"<dbquery>x", "8:<dbquery() 18:> 6:HTMLText(\"x\") 0:_EndOfFile"},
      {"<dbquery \t q1_x a>", "8:<dbquery(q1_x) 1:Ident(a) 18:> 0:_EndOfFile"},
      {"<dbupdate>u</dbupdate><dbstamp><dbdatabase></db>",
       "9:<dbupdate(6) 18:> 6:HTMLText(\"u\") 19:</db 9:<dbupdate(51) 18:> 9:<dbupdate(54) 18:> 19:</db "
       "0:_EndOfFile"},
      {"<db stamp><db database>", "9:<dbupdate(51) 18:> 9:<dbupdate(54) 18:> 0:_EndOfFile"},
      {"<dbhead><dbbody><dbrow><dbrowend><dbcolumn><dbfoot><dbempty><dbsep><dbtop>",
       "10:dbSection(55 head) 10:dbSection(56 body) 10:dbSection(57 row) 10:dbSection(58 rowend) "
       "10:dbSection(59 column) 10:dbSection(60 foot) 10:dbSection(61 empty) 10:dbSection(63 sep) "
       "10:dbSection(64 top) 0:_EndOfFile"},
      {"<db head><db rowbegin><db  row>",
       "10:dbSection(55 head) 10:dbSection(57 rowbegin) 10:dbSection(57 row) 0:_EndOfFile"},
      // rowbegin only after <db and a blank; </dbstamp is no closing keyword.
      {"<dbrowbegin></dbstamp>",
       "6:HTMLText(\"<dbrowbegin\") 6:HTMLText(\">\") 6:HTMLText(\"</dbstamp\") 6:HTMLText(\">\") 0:_EndOfFile"},
      {"</db></dbquery></dbupdate></dbdatabase>", "19:</db 19:</db 19:</db 19:</db 0:_EndOfFile"},
      {"<field><fname >", "11:TOKdbfname(4) 11:TOKdbfname(5) 0:_EndOfFile"},
      {"<field x>", "6:HTMLText(\"<field\") 6:HTMLText(\" x>\") 0:_EndOfFile"},
  });
  EXPECT_EQ(messages(), "");
  // With no section kind after <db and a blank, the scanner reports the error at the >, column 5,
  // drops the tag and goes on with the page text.
  EXPECT_EQ(scan("<db >x"), "6:HTMLText(\"x\") 0:_EndOfFile");
  EXPECT_EQ(messages(), "1:5 missing db section kind");
}

// Numbers take the longest valid form and leave the rest to the next token. An exponent needs a
// decimal point and digits: 1e3 is 1 and the name e3, and 1.5e+ is 1.5, the name e and a plus. A
// number cannot end in a point, so "1." is an integer and a dot. The colon gives the same token as
// <let.
TEST_F(Scanner, Expressions) {
  expectTokens({
      {"<? a+b-c*d**e/f%g@h...i>",
       "73:<? 1:Ident(a) 26:+ 1:Ident(b) 27:- 1:Ident(c) 28:* 1:Ident(d) 75:** 1:Ident(e) 29:/ 1:Ident(f) 30:% "
       "1:Ident(g) 77:@ 1:Ident(h) 76:... 1:Ident(i) 18:> 0:_EndOfFile"},
      {"<? a==b!=c&&d||e,f!g[h]i.j=k>",
       "73:<? 1:Ident(a) 48:== 1:Ident(b) 49:!= 1:Ident(c) 50:&& 1:Ident(d) 51:|| 1:Ident(e) 41:, 1:Ident(f) "
       "52:! 1:Ident(g) 37:[ 1:Ident(h) 38:] 1:Ident(i) 39:. 1:Ident(j) 25:= 1:Ident(k) 18:> 0:_EndOfFile"},
      {"<? a<b<=c&lt d&lt;e&le f&le;g&gt h&gt;i&ge j&ge;k>",
       "73:<? 1:Ident(a) 44:< 1:Ident(b) 46:<= 1:Ident(c) 44:< 1:Ident(d) 44:< 1:Ident(e) 46:<= 1:Ident(f) 46:<= "
       "1:Ident(g) 45:> 1:Ident(h) 45:> 1:Ident(i) 47:>= 1:Ident(j) 47:>= 1:Ident(k) 18:> 0:_EndOfFile"},
      // > always ends the tag; the comparison is written &gt;.
      {"<? a > b>", "73:<? 1:Ident(a) 18:> 6:HTMLText(\" b>\") 0:_EndOfFile"},
      {"<? (a) : b>", "73:<? 40:( 1:Ident(a) 53:) 58:<let 1:Ident(b) 18:> 0:_EndOfFile"},
      {"<? TRUE true false null emptytuple defbody this parent creator>",
       "73:<? 1:Ident(TRUE) 42:true 43:false 31:null 32:emptytuple 33:defbody 34:this 35:parent 36:creator 18:> "
       "0:_EndOfFile"},
      {"<? 1.5e3 1e3 1. .5 2.5E-2 7e 1.5e+ 0>",
       "73:<? 3:Real(1500) 2:Integer(1) 1:Ident(e3) 2:Integer(1) 39:. 3:Real(0.5) 3:Real(0.025) 2:Integer(7) "
       "1:Ident(e) 3:Real(1.5) 1:Ident(e) 26:+ 2:Integer(0) 18:> 0:_EndOfFile"},
      {"<? 2147483647 x$1_>", "73:<? 2:Integer(2147483647) 1:Ident(x$1_) 18:> 0:_EndOfFile"},
      {"<? x // note\n y /* c */ z//w>",
       "73:<? 1:Ident(x) 1:Ident(y) 1:Ident(z) 29:/ 29:/ 1:Ident(w) 18:> 0:_EndOfFile"},
      // ; ends the tag and goes on with script text; /> ends a def or language tag.
      {"<? x; y>", "73:<? 1:Ident(x) 18:> 1:Ident(y) 18:> 0:_EndOfFile"},
      {"<? x/>y", "73:<? 1:Ident(x) 18:> 6:HTMLText(\"y\") 0:_EndOfFile"},
  });
  EXPECT_EQ(messages(), "");
}

// Single | and & are no operators, unlike || and &&, and & here starts no entity. Each bad byte
// costs one message and no token, so the names around it still reach the parser.
TEST_F(Scanner, BadBytesInTagsAreReportedAndSkipped) {
  EXPECT_EQ(scan("<? #x | &y>"), "73:<? 1:Ident(x) 1:Ident(y) 18:> 0:_EndOfFile");
  EXPECT_EQ(messages(), "1:4 illegal character: # | 1:7 illegal character: | | 1:9 illegal character: &");
}

// The value is held at 2147483647 while the message quotes the digits as written. An Integer token
// is still given, so the parser sees a complete expression.
TEST_F(Scanner, IntegersBeyondThirtyTwoBitsAreAnError) {
  EXPECT_EQ(scan("<? 2147483648>"), "73:<? 2:Integer(2147483647) 18:> 0:_EndOfFile");
  EXPECT_EQ(messages(), "1:4 Integer constant too large: 2147483648");
}

// The order shows in \alt; where \a first gives &, and the resulting &lt; is then decoded to <.
// With entities first the text would stay &lt;. For the same reason the backslash from &#x5c;
// starts no escape. A letter without a meaning, like \q, stands for itself, \0 gives a form feed,
// and unknown entities such as &nbsp; are kept.
TEST_F(Scanner, StringsInLanguageTagsTakeEscapesThenEntities) {
  struct {
    const char *page, *text;
  } cases[] = {
      {"<? \"a\\tb\">", "a\tb"},
      {"<? \"\\n\\r\\t\\b\\v\\f\\0\\a\\l\\q\\\\\\\"\">", "\n\r\t\b\v\f\f&<q\\\""},
      {"<? 'it\\'s' >", "it's"},
      {"<? 'say \"hi\"'>", "say \"hi\""},
      {"<? \"&amp;&quot;&lt;&gt;&apos;&#x5c;\">", "&\"<>'\\"},
      {"<? \"&amp&lt&gt x\">", "&<> x"},
      {"<? \"&lt;p&gt;\">", "<p>"},
      {"<? \"&nbsp; & &am\">", "&nbsp; & &am"},
      {"<? \"\\alt;\">", "<"},
      {"<? \"two\nlines\">", "two\nlines"},
      {"<? \"\">", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(firstString(c.page), c.text) << c.page;
}

TEST_F(Scanner, HtmlStyleArguments) {
  // Both names must be defined with <defhtml> before the list, since that flag switches their
  // arguments to HTMLItem tokens. The definitions also serve the firstString calls at the end.
  scan("<def h><defhtml></def><defenv e><defhtml></defenv>");
  // A slash directly after a word belongs to it, so f/> gives the item "f/" and g /> only g. In <e
  // a=1/> the environment therefore stays open, and the scanner supplies its closing token at the
  // end of the page. A parenthesis right after = switches to expression tokens; inside an item, as
  // in b(c), it is plain text.
  expectTokens({
      {"<h a=1 b=\"x\" c='y' d=(1+2) e f/><h g />",
       "13:<UserTag(h 120) 5:HTMLItem(\"a\") 25:= 5:HTMLItem(\"1\") 5:HTMLItem(\"b\") 25:= 4:QuotedString(\"x\") "
       "5:HTMLItem(\"c\") 25:= 4:QuotedString(\"y\") 5:HTMLItem(\"d\") 25:= 40:( 2:Integer(1) 26:+ 2:Integer(2) "
       "53:) 5:HTMLItem(\"e\") 5:HTMLItem(\"f/\") 18:> 13:<UserTag(h 120) 5:HTMLItem(\"g\") 18:> 0:_EndOfFile"},
      {"<h a=b;x>", "13:<UserTag(h 120) 5:HTMLItem(\"a\") 25:= 5:HTMLItem(\"b\") 18:> 1:Ident(x) 18:> 0:_EndOfFile"},
      {"<h href=\"a.kvx?x=1&amp;y=2\" x=a&ltb(c)>",
       "13:<UserTag(h 120) 5:HTMLItem(\"href\") 25:= 4:QuotedString(\"a.kvx?x=1&y=2\") 5:HTMLItem(\"x\") 25:= "
       "5:HTMLItem(\"a<b(c)\") 18:> 0:_EndOfFile"},
      // An unquoted argument ends at ; which ends the tag.
      {"<h x=a&lt;b>", "13:<UserTag(h 120) 5:HTMLItem(\"x\") 25:= 5:HTMLItem(\"a<\") 18:> 1:Ident(b) 18:> 0:_EndOfFile"},
      // /> after an environment's arguments gives an empty body; 1/ is an argument.
      {"<e a=1/>",
       "14:<UserEnvironment(e 120) 5:HTMLItem(\"a\") 25:= 5:HTMLItem(\"1/\") 18:> 17:</UserEnvironment(e 3) "
       "0:_EndOfFile"},
      {"<e a=1 />", "14:<UserEnvironment(e 120) 5:HTMLItem(\"a\") 25:= 5:HTMLItem(\"1\") 85:/> 0:_EndOfFile"},
  });
  // Backslashes stay in HTML-style strings, but count inside an expression.
  EXPECT_EQ(firstString("<h x=\"a\\tb\">"), "a\\tb");
  // The backslash stays in the text, yet it still keeps the quote after it from ending the string.
  EXPECT_EQ(firstString("<h x='a\\'b'>"), "a\\'b");
  EXPECT_EQ(firstString("<h x=(\"a\\tb\")>"), "a\tb");
  EXPECT_EQ(firstString("<h x=\"&lt;\">"), "<");
}

// Each ; that ends a statement gives the same 18 as a > does, and a > that follows directly adds
// no second one. /defenv; gives only its closing token. THIS at the start of a statement is the
// keyword, although inside an expression TRUE is an ordinary name.
TEST_F(Scanner, ScriptText) {
  expectTokens({
      {"<kvx x = 5; x.y = 5; a[1] = 2; f(1);>",
       "59:<kvx 1:Ident(x) 25:= 2:Integer(5) 18:> 1:Ident(x) 39:. 1:Ident(y) 25:= 2:Integer(5) 18:> 1:Ident(a) "
       "37:[ 2:Integer(1) 38:] 25:= 2:Integer(2) 18:> 1:Ident(f) 40:( 2:Integer(1) 53:) 18:> 0:_EndOfFile"},
      {"<kvx this.a = 1; THIS.b = 2; parent.c; creator;>",
       "59:<kvx 34:this 39:. 1:Ident(a) 25:= 2:Integer(1) 18:> 34:this 39:. 1:Ident(b) 25:= 2:Integer(2) 18:> "
       "35:parent 39:. 1:Ident(c) 18:> 36:creator 18:> 0:_EndOfFile"},
      // A keyword followed by = is a variable.
      {"<kvx if = 1; while\n.x = 2;>",
       "59:<kvx 1:Ident(if) 25:= 2:Integer(1) 18:> 1:Ident(while) 39:. 1:Ident(x) 25:= 2:Integer(2) 18:> "
       "0:_EndOfFile"},
      {"<kvx /* c */ ( x ) ;>", "59:<kvx 40:( 1:Ident(x) 53:) 18:> 0:_EndOfFile"},
      {"<kvx defenv e; b; /defenv; e;>",
       "59:<kvx 79:<defenv 1:Ident(e) 18:> 1:Ident(b) 18:> 80:</defenv 14:<UserEnvironment(e 120) 18:> "
       "0:_EndOfFile"},
  });
  // x = 5 and x.y = 5 stay expression statements even when x is a def;
  // x (1) calls it.
  scan("<def x>d</def>");
  // What follows the name decides, even across a line end: = or . makes it a variable, and an
  // opening parenthesis a call. Without the definition scanned just before, x (1) would start with
  // an Ident, as f(1) does in the list above.
  EXPECT_EQ(scan("<kvx x = 5; x (1); x\n.y = 1;>"),
            "59:<kvx 1:Ident(x) 25:= 2:Integer(5) 18:> 13:<UserTag(x 120) 40:( 2:Integer(1) 53:) 18:> 1:Ident(x) "
            "39:. 1:Ident(y) 25:= 2:Integer(1) 18:> 0:_EndOfFile");
  EXPECT_EQ(messages(), "");
  // A statement cannot start with a number or with / before an unknown closing name. Both bytes
  // are skipped, and the ; left without a statement gives no token.
  EXPECT_EQ(scan("<kvx 5; /y y>"), "59:<kvx 1:Ident(y) 1:Ident(y) 18:> 0:_EndOfFile");
  EXPECT_EQ(messages(), "1:6 illegal character: 5 | 1:9 illegal character: /");
}

TEST_F(Scanner, DefinitionsMakeTagsFromTheirNameOn) {
  // The closing tag of a def becomes a token too, here with 0 as its second attribute, although b
  // is no environment. Rejecting it is left to the parser, which reports it as out of place.
  EXPECT_EQ(scan("<b>bold</b><def b>x</def><b>bold</b>"),
            "6:HTMLText(\"<b\") 6:HTMLText(\">bold\") 6:HTMLText(\"</b\") 6:HTMLText(\">\") 74:<def 1:Ident(b) 18:> "
            "6:HTMLText(\"x\") 78:</def 13:<UserTag(b 120) 18:> 6:HTMLText(\"bold\") 17:</UserEnvironment(b 0) "
            "0:_EndOfFile");
  // The definitions stay for the rest of the request; earlier uses stay text.
  EXPECT_EQ(scan("<t>x<def t>y</def><t><b>"),
            "6:HTMLText(\"<t\") 6:HTMLText(\">x\") 74:<def 1:Ident(t) 18:> 6:HTMLText(\"y\") 78:</def "
            "13:<UserTag(t 120) 18:> 13:<UserTag(b 120) 18:> 0:_EndOfFile");
  // <e/> is an environment call with an empty body; after a def it is a plain end of tag.
  scan("<defenv e>b</defenv>");
  EXPECT_EQ(scan("<e/><b/><e x=1/>"),
            "14:<UserEnvironment(e 120) 85:/> 13:<UserTag(b 120) 18:> 14:<UserEnvironment(e 120) 1:Ident(x) 25:= "
            "2:Integer(1) 85:/> 0:_EndOfFile");
  // Both calls of e are closed by their own />, and the call of the def b, which has no closing
  // tag, does not count as open.
  EXPECT_EQ(openTagCount(context()), 0);
}

} // namespace
