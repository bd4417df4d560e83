// The string built-ins through compiled pages: results, edge cases and the
// errors with their texts. "[...]" around a printed value shows Null as [].
#include <gtest/gtest.h>

#include "builtin_pages.h"

namespace {

// Runs one-line pages that call string built-ins and compares the whole output with the expected
// text. Most tests hand a table of page and result pairs to expectPages; splitstring also builds
// pages from a template and calls runPage itself. A failing call shows up in the output as
// "|error: line/column text", so 1/4 points at a name right after "<? ". The rows set up their own
// variables, so one can be added or moved without regard to its neighbours.
TEST(StringBuiltins, Characters) {
  // Negative codes wrap into the upper half of a byte: -1 reads back as 255 and -128 as 128, while
  // 256 and -129 are refused. A NUL is an ordinary character here, so len(chr(0)) is 1. For a
  // tuple len counts the entries, but Null is an error, not 0.
  const PageCase cases[] = {
      {"<? asc(\"A\")>", "65"},
      {"<? asc(chr(200))>", "200"},
      {"<? asc(chr(255))>,<? asc(chr(-1))>,<? asc(chr(-128))>,<? asc(chr(0))>", "255,255,128,0"},
      {"<? len(chr(0))>", "1"},
      {"<? chr(256)>", "|error: 1/4 Argument of chr must be in the range -128..255"},
      {"<? chr(-129)>", "|error: 1/4 Argument of chr must be in the range -128..255"},
      {"<? chr(\"a\")>", "|error: 1/4 Parameter 1 must be of type Integer."},
      {"<? asc(\"ab\")>", "|error: 1/4 Argument of asc must be one character"},
      {"<? asc(\"\")>", "|error: 1/4 Argument of asc must be one character"},
      {"<? len(\"abc\")>,<? len(\"\")>,<? len(ArAppend(array(0), 1, 2))>", "3,0,2"},
      {"<? len(null)>", "|error: 1/4 Type error in len function"},
      {"<? len(1)>", "|error: 1/4 Type error in len function"},
  };
  expectPages(cases);
}

// The type of the second argument picks the mode. An Integer is a count, clamped to 0 and the
// length; a String is a separator, where left stops before its first occurrence and right starts
// after its last, so "a=b=c" gives a and c. A separator that does not occur returns the whole
// string, an empty one returns nothing.
TEST(StringBuiltins, LeftRightAndSubstring) {
  // The third argument of substring is an end offset, not a length: 1, 3 takes offsets 1 and 2,
  // "bc". Both bounds are clamped to the string, and an end before the start gives an empty
  // string.
  const PageCase cases[] = {
      {"<? left(\"abcdef\", 2)>,<? right(\"abcdef\", 2)>", "ab,ef"},
      {"[<? left(\"abc\", 9)>][<? left(\"abc\", -1)>][<? right(\"abc\", 9)>][<? right(\"abc\", -1)>]", "[abc][][abc][]"},
      {"<? left(\"a=b\", \"=\")>,<? right(\"a=b=c\", \"=\")>,<? left(\"a=b=c\", \"=\")>", "a,c,a"},
      {"<? left(\"abc\", \"x\")>,<? right(\"abc\", \"x\")>", "abc,abc"},
      {"[<? left(\"abc\", \"\")>][<? right(\"abc\", \"\")>]", "[][]"},
      {"<? right(\"ab\", \"abc\")>", "ab"},
      {"<? left(\"abc\", 1.5)>", "|error: 1/4 Parameter 2 must be of type Integer."},
      {"<? right(1, 1)>", "|error: 1/4 Parameter 1 must be of type String."},
      {"<? substring(\"abcdef\", 1, 3)>", "bc"},
      {"[<? substring(\"abcdef\", 4, 2)>]", "[]"},
      {"<? substring(\"abc\", -5)>,<? substring(\"abc\", 1, 99)>,<? substring(\"abc\", 2)>", "abc,bc,c"},
      {"[<? substring(\"abc\", 5)>][<? substring(\"abc\", 0, -1)>]", "[][]"},
      // the argument is not changed
      {"<let s = \"abcdef\"><let t = left(s, 2)><? s>,<? t>", "abcdef,ab"},
  };
  expectPages(cases);
}

// Offsets count from 0 at the beginning of the string, even when the search starts later: looking
// for "c" in "abcabc" from 3 gives 5, not 2. A negative start means 0, and no match is Null,
// printed as nothing.
TEST(StringBuiltins, Index) {
  // An empty pattern matches at the start offset only while that lies before the end, hence Null
  // for offset 3 of "abc" and for two empty strings. The "[" and "{" row guards the case folding:
  // the two differ in the same single bit as upper and lower case letters but are not letters.
  // With a Null text, indexcase still checks the type of its pattern, which index does not.
  const PageCase cases[] = {
      {"<? index(\"abcabc\", \"c\")>,<? index(\"abcabc\", \"c\", 3)>,<? index(\"abcabc\", \"bc\", 2)>", "2,5,4"},
      {"[<? index(\"abc\", \"x\")>][<? index(\"abc\", \"a\", 1)>]", "[][]"},
      {"<? index(\"abc\", \"\")>,<? index(\"abc\", \"\", 2)>", "0,2"},
      {"<? isnull(index(\"abc\", \"\", 3))>,<? isnull(index(\"\", \"\"))>", "true,true"},
      // Null gives Null before the other arguments are looked at
      {"<? isnull(index(null, 1, \"x\"))>", "true"},
      {"<? index(1, \"a\")>", "|error: 1/4 First  argument of index must be a string"},
      {"<? index(\"a\", null)>", "|error: 1/4 Second argument of index must be a string"},
      {"<? index(\"a\", \"a\", \"0\")>", "|error: 1/4 Parameter 3 must be of type Integer."},
      {"<? index(\"abc\", \"a\", -5)>,<? index(\"abc\", \"c\", -1)>", "0,2"},
      // searches end at a NUL byte
      {"[<? index(\"ab\" + chr(0) + \"cd\", \"c\")>]<? index(\"ab\" + chr(0) + \"cd\", \"c\", 3)>", "[]3"},
      {"<? indexcase(\"xAbC\", \"abc\")>,<? indexcase(\"ABAB\", \"b\", 2)>", "1,3"},
      {"[<? indexcase(\"abc\", \"B\", 2)>][<? indexcase(null, \"a\")>][<? indexcase(\"ab\", \"abc\")>]", "[][][]"},
      {"<? indexcase(\"a[\", \"{\")>", ""},
      {"<? indexcase(1, \"a\")>", "|error: 1/4 Parameter 1 must be of type String."},
      {"<? indexcase(\"a\", 1)>", "|error: 1/4 Parameter 2 must be of type String."},
      {"<? indexcase(null, 1)>", "|error: 1/4 Parameter 2 must be of type String."},
      {"<? indexcase(\"abc\", \"C\", -9)>", "2"},
  };
  expectPages(cases);
}

TEST(StringBuiltins, Contains) {
  // Contains cannot be replaced by a test of index for Null: an empty string contains the empty
  // string, although index gives Null for that pair. A Null text is simply false, while other
  // types that are not strings, the empty tuple included, are errors.
  const PageCase cases[] = {
      {"<? contains(\"abc\", \"bc\")>,<? contains(\"abc\", \"C\")>,<? contains(null, \"a\")>", "true,false,false"},
      {"<? contains(\"\", \"\")>,<? contains(\"abc\", \"\")>,<? contains(\"\", \"a\")>", "true,true,false"},
      {"<? containscase(\"abc\", \"BC\")>,<? containscase(\"ab\", \"abc\")>,<? containscase(null, \"x\")>",
       "true,false,false"},
      {"<? containscase(\"\", \"\")>,<? containscase(\"[\", \"{\")>", "true,false"},
      {"<? contains(1, \"a\")>", "|error: 1/4 Parameter 1 must be of type String."},
      {"<? contains(\"a\", 1)>", "|error: 1/4 Parameter 2 must be of type String."},
      {"<? containscase(emptytuple, \"a\")>", "|error: 1/4 Parameter 1 must be of type String."},
  };
  expectPages(cases);
}

// Matches are taken from left to right without overlap, and inserted text is not searched again:
// "aaa" with "aa" to "b" gives "ba", and "b" to "bb" ends after one step. Shrinking, growing and
// equal lengths each have rows.
TEST(StringBuiltins, Substitution) {
  // A pattern that begins with NUL counts as empty and is refused. The last row asks for 65536 *
  // 32768 = 2147483648 bytes, one more than a signed 32-bit length can hold; its error column 136
  // is where substall begins, inside the call of len.
  const PageCase cases[] = {
      {"<? subst(\"a-b-c\", \"-\", \"+\")>,<? substall(\"a-b-c\", \"-\", \"+\")>", "a+b-c,a+b+c"},
      {"<? substall(\"aaa\", \"aa\", \"b\")>", "ba"},
      {"<? subst(\"abc\", \"x\", \"y\")>,<? substall(\"abc\", \"b\", \"\")>", "abc,ac"},
      {"<? substall(\"ab\", \"b\", \"bb\")>,<? substall(\"abab\", \"ab\", \"\")>.", "abb,."},
      {"<? substall(\"xyxy\", \"y\", \"long\")>", "xlongxlong"},
      // same length: a temporary string changes in place, a stored one is copied
      {"<let s = \"aXaX\"><let t = substall(s, \"X\", \"Y\")><? s>,<? t>", "aXaX,aYaY"},
      {"<let s = \"aXaX\"><? substall(s + \"\", \"X\", \"Y\")>,<? s>", "aYaY,aXaX"},
      {"<? subst(\"abc\", \"\", \"y\")>", "|error: 1/4 The pattern must not be an empty string"},
      {"<? substall(\"abc\", chr(0) + \"b\", \"y\")>", "|error: 1/4 The pattern must not be an empty string"},
      {"<? subst(1, \"a\", \"b\")>", "|error: 1/4 Parameter 1 must be of type String."},
      {"<? substall(\"a\", \"a\", 1)>", "|error: 1/4 Parameter 3 must be of type String."},
      // 65536 replacements of 32768 bytes each
      {"<let s = \"a\"><for i = 0, i < 16, i = i + 1><let s = s + s></for>"
       "<let r = \"b\"><for i = 0, i < 15, i = i + 1><let r = r + r></for>"
       "<? len(substall(s, \"a\", r))>",
       "|error: 1/136 String length overflow"},
  };
  expectPages(cases);
}

// A string with n separators gives n + 1 pieces, so empty pieces at the ends and between
// neighbours are kept, and an empty string is one empty piece. The comma is the default separator;
// an empty one does not split. In the long case forty commas give 41 pieces, the last of them
// empty.
TEST(StringBuiltins, SplitString) {
  // The brackets make empty pieces visible and the leading count catches a missing one. The text
  // serves as a format string, so a literal percent sign added to it must be doubled.
  const char *show = "<let t = splitstring(%s)><? len(t)>:<forin i, t>[<? t[i]>]</forin>";
  struct {
    const char *arguments;
    const char *expected;
  } cases[] = {
      {"\"a,,b\"", "3:[a][][b]"},
      {"\"\"", "1:[]"},
      {"\",\"", "2:[][]"},
      {"\"a b  c\", \" \"", "4:[a][b][][c]"},
      {"\"a--b--\", \"--\"", "3:[a][b][]"},
      {"\"a,b\", \"\"", "1:[a,b]"},
      {"\"a,b\", \";\"", "1:[a,b]"},
  };
  for (const auto &c : cases) {
    // snprintf cuts off a page that does not fit, so longer arguments need a larger buffer.
    char page[256];
    std::snprintf(page, sizeof page, show, c.arguments);
    EXPECT_EQ(runPage(page), c.expected) << c.arguments;
  }
  const PageCase errors[] = {
      {"<? splitstring(1)>", "|error: 1/4 Parameter 1 must be of type String."},
      {"<? splitstring(\"a\", 2)>", "|error: 1/4 Parameter 2 must be of type String."},
  };
  expectPages(errors);
  // more pieces than the first capacity
  EXPECT_EQ(runPage("<let s = \"\"><for i = 0, i < 40, i = i + 1><let s = s + i + \",\"></for>"
                    "<let t = splitstring(s)><? len(t)>:<? t[0]>:<? t[39]>"),
            "41:0:39");
}

TEST(StringBuiltins, TrimsAndCase) {
  // The doubled backslash leaves \t for the page's own string literal, while the expected text
  // holds real tabs. Blanks and tabs are trimmed, line feeds are not.
  const PageCase cases[] = {
      {"[<? trim(\" \\ta b\\t \")>]", "[a b]"},
      {"[<? trimleft(\" \\ta b\\t \")>]", "[a b\t ]"},
      {"[<? trimright(\" \\ta b\\t \")>]", "[ \ta b]"},
      {"[<? trim(\"  \")>][<? trim(\"\")>][<? trim(\"\\na\\n\")>]", "[][][\na\n]"},
      {"<? trim(1)>", "|error: 1/4 Parameter 1 must be of type String."},
      {"<? tolower(\"AbC-1\")>,<? toupper(\"AbC-1\")>", "abc-1,ABC-1"},
      {"<let s = \"Ab\"><let t = toupper(s)><? s>,<? t>", "Ab,AB"},
      {"[<? tolower(\"\")>]", "[]"},
      {"<? toupper(1)>", "|error: 1/4 Parameter 1 must be of type String."},
      // letters beyond ASCII stay as they are in the C locale
      {"<? asc(toupper(chr(228)))>", "228"},
  };
  expectPages(cases);
}

TEST(StringBuiltins, DecodeUrl) {
  // Both %20 and + decode to a blank. A dot in a name nests tuples, so c.d is read as t.c.d and
  // len counts only a, b and c. Names that differ only in case share one field, and the later
  // value wins.
  const PageCase cases[] = {
      {"<let t = decodeurl(\"a=1&b=x%20y+z&c.d=2\")><? len(t)>|<? t.a>|<? t.b>|<? t.c.d>", "3|1|x y z|2"},
      {"<let t = decodeurl(\"\")><? len(t)>", "0"},
      {"<let t = decodeurl(\"a=1&A=2\")><? len(t)>|<? t.a>", "1|2"},
      {"<? decodeurl(1)>", "|error: 1/4 Parameter 1 must be of type String."},
  };
  expectPages(cases);
}

// Tab stops stand every 8 columns and both directions count from 0. In "a\tb" the tab covers
// columns 1 to 7, so offset 2 is column 8, and any column within the tab, such as 4, leads back to
// offset 1.
TEST(StringBuiltins, TabsAndColumns) {
  // The offset just past the last character is valid, the next one gives Null. For offstotabcol a
  // line feed or carriage return restarts the column at 0; tabcoltooffs gives Null when the line
  // or the text ends before the column is reached, and a NUL ends the text too.
  const PageCase cases[] = {
      {"<? offstotabcol(\"a\\tb\", 2)>,<? offstotabcol(\"a\\tb\", 1)>,<? offstotabcol(\"abc\", 3)>", "8,1,3"},
      {"<? offstotabcol(\"\\t\\t\", 2)>,<? offstotabcol(\"1234567\\tx\", 8)>,<? offstotabcol(\"12345678\\t\", 9)>",
       "16,8,16"},
      {"<? offstotabcol(\"ab\\ncd\", 4)>,<? offstotabcol(\"ab\\r\\tx\", 4)>", "1,8"},
      {"[<? offstotabcol(\"abc\", 4)>][<? offstotabcol(\"abc\", -1)>]", "[][]"},
      {"<? tabcoltooffs(\"a\\tb\", 8)>,<? tabcoltooffs(\"a\\tb\", 4)>,<? tabcoltooffs(\"a\\tb\", 9)>", "2,1,3"},
      {"<? tabcoltooffs(\"abc\", 0)>,<? tabcoltooffs(\"abc\", 3)>", "0,3"},
      {"[<? tabcoltooffs(\"ab\", 5)>][<? tabcoltooffs(\"ab\\ncd\", 3)>][<? tabcoltooffs(\"abc\", -1)>]", "[][][]"},
      {"[<? tabcoltooffs(\"ab\" + chr(0) + \"cd\", 3)>]", "[]"},
      {"<? offstotabcol(\"a\", \"1\")>", "|error: 1/4 Parameter 2 must be of type Integer."},
      {"<? tabcoltooffs(1, 1)>", "|error: 1/4 Parameter 1 must be of type String."},
  };
  expectPages(cases);
}

} // namespace
