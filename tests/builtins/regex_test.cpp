// The regular expression built-ins through compiled pages: matches and
// their groups, the walk over empty matches, replacements, splitting, and
// the errors of patterns, texts, replacements and runaway patterns.
#include <gtest/gtest.h>

#include <string>

#include "builtin_pages.h"

namespace {

struct Case {
  std::string page, expected;
};

template <std::size_t N> void expectAll(const Case (&cases)[N]) {
  for (const Case &c : cases) EXPECT_EQ(runPage(c.page), c.expected) << c.page;
}

// A match printed as [name=value] per field, Null as "null".
std::string shown(const std::string &call) {
  return "<let m = " + call + "><if isnull(m)>null<else><forin k, m>[<? fname(m[k])>=<? m[k]>]</forin></if>";
}

// A list of Strings printed as [value] per field, after its length.
std::string listed(const std::string &call) {
  return "<let t = " + call + "><? len(t)>:<forin i, t>[<? t[i]>]</forin>";
}

// s: a text of 2^doublings a's followed by `tail`, then a new line.
std::string longText(int doublings, const std::string &tail) {
  return "<let s = \"a\"><for i = 0, i < " + std::to_string(doublings) + ", i = i + 1><let s = s + s></for><let s = s + \"" +
         tail + "\">\n";
}

TEST(RegexBuiltins, Match) {
  const Case cases[] = {
      {R"~(<? re_match("\\d+", "tel 12-345")[0]>)~", "12"},
      {shown(R"~(re_match("(\\d+)-(\\d+)", "tel 12-345"))~"), "[=12-345][=12][=345]"},
      {shown(R"~(re_match("(?<y>\\d{4})-(?<m>\\d\\d)", "on 2024-05"))~"), "[=2024-05][y=2024][m=05]"},
      {R"~(<let m = re_match("(?<y>\\d{4})", "in 1999")><? m.y>,<? m[1]>)~", "1999,1999"},
      {shown(R"~(re_match("x", "abc"))~"), "null"},
      // a group that took no part is Null, also the last one
      {R"~(<let m = re_match("(a)|(b)", "b")><? isnull(m[1])>,<? m[2]>)~", "true,b"},
      {R"~(<let m = re_match("(a)|(b)", "a")><? len(m)>,<? isnull(m[2])>)~", "3,true"},
      {R"~(<? re_match("(?i)STRASSE", "die Strasse")[0]>)~", "Strasse"},
      // UTF-8: characters, not bytes; \w knows letters beyond ASCII
      {R"~(<? re_match("\\w+", "-straße-")[0]>,<? len(re_match(".", "é")[0])>)~", "straße,2"},
      {R"~(<? re_match("日(.)", "日本語")[1]>)~", "本"},
      // the text is bytes with their length: a NUL is a character like others
      {R"~(<? len(re_match("a.b", "xa" + chr(0) + "b")[0])>)~", "3"},
      {R"~([<? re_match("^", "abc")[0]>])~", "[]"},
  };
  expectAll(cases);
}

TEST(RegexBuiltins, MatchAll) {
  const Case cases[] = {
      {R"~(<let t = re_match_all("(\\w)(\\d+)", "a1 b22 c333")><? len(t)>:<forin i, t>[<? t[i][1]>=<? t[i][2]>]</forin>)~",
       "3:[a=1][b=22][c=333]"},
      {R"~(<? len(re_match_all("x", "abc"))>)~", "0"},
      // an empty match is followed by the next place, never by itself again
      {R"~(<let t = re_match_all("x*", "axxb")><? len(t)>:<forin i, t>[<? t[i][0]>]</forin>)~", "4:[][xx][][]"},
      // and it never lands inside a character
      {R"~(<? len(re_match_all("", "é日"))>)~", "3"},
      {R"~(<let t = re_match_all("(?<n>\\d)", "1 2")><? t[1].n>)~", "2"},
  };
  expectAll(cases);
}

TEST(RegexBuiltins, Replace) {
  const Case cases[] = {
      {R"~(<? re_replace("(\\w+)@(\\w+)", "joe@home, ann@work", "$2 at ${1}")>)~", "home at joe, work at ann"},
      {R"~(<? re_replace("(?<user>\\w+)@", "joe@home", "${user} from ")>)~", "joe from home"},
      {R"~(<? re_replace("o", "foo", "$$")>,<? re_replace("o", "foo", "$0$0")>)~", "f$$,foooo"},
      {R"~(<? re_replace("(a)|b", "ab", "[$1]")>)~", "[a][]"},
      {R"~(<? re_replace("x*", "abc", "-")>,<? re_replace("", "é", "-")>)~", "-a-b-c-,-é-"},
      {R"~(<? re_replace("\\s+", "  a \t b  ", " ")>)~", " a b "},
      {R"~(<? re_replace("z", "abc", "$1x")>)~", "|error: 1/4 Invalid replacement at offset 0: no such group"},
      {R"~(<? re_replace("a", "abc", "x$")>)~",
       "|error: 1/4 Invalid replacement at offset 1: $ must be followed by a group number, {group} or $"},
      {R"~(<? re_replace("a", "abc", "${1")>)~",
       "|error: 1/4 Invalid replacement at offset 0: $ must be followed by a group number, {group} or $"},
      {R"~(<? re_replace("(a)", "abc", "${nope}")>)~", "|error: 1/4 Invalid replacement at offset 0: no such group"},
      {R"~(<? re_replace("(a)", "abc", "$99999999999")>)~", "|error: 1/4 Invalid replacement at offset 0: no such group"},
  };
  expectAll(cases);
}

TEST(RegexBuiltins, Split) {
  const Case cases[] = {
      {listed(R"~(re_split(",\\s*", "a, b,c"))~"), "3:[a][b][c]"},
      {listed(R"~(re_split(",", "abc"))~"), "1:[abc]"},
      {listed(R"~(re_split(",", ",a,"))~"), "3:[][a][]"},
      {listed(R"~(re_split("", "ab"))~"), "4:[][a][b][]"},
      {listed(R"~(re_split("(-)", "a-b"))~"), "2:[a][b]"},
      {listed(R"~(re_split("\\s", "日 本"))~"), "2:[日][本]"},
  };
  expectAll(cases);
}

// The compiled patterns are kept for later calls; more patterns than the
// cache holds push the oldest out, and each still matches as its own.
TEST(RegexBuiltins, ManyPatterns) {
  const Case cases[] = {
      {"<let ok = 0><for i = 0, i < 200, i = i + 1><if isstring(re_match(\"^\" + i + \"$\", \"\" + i)[0])><let ok = ok + 1></if>"
       "<if isnull(re_match(\"^\" + i + \"$\", \"x\"))><let ok = ok + 1></if></for><? ok>",
       "400"},
  };
  expectAll(cases);
}

TEST(RegexBuiltins, Errors) {
  const Case cases[] = {
      {R"~(<? re_match("(a", "a")>)~",
       "|error: 1/4 Regular expression does not compile at offset 2: missing closing parenthesis"},
      {R"~(<? re_match("a\\C", "a")>)~",
       "|error: 1/4 Regular expression does not compile at offset 3: using \\C is disabled by the "
       "application"},
      {R"~(<? re_match("a" + chr(255), "a")>)~",
       "|error: 1/4 Regular expression does not compile at offset 1: UTF-8 error: illegal byte (0xfe or 0xff)"},
      {R"~(<? re_match("b", "ab" + chr(255))>)~",
       "|error: 1/4 Text is not UTF-8 at byte offset 2: UTF-8 error: illegal byte (0xfe or 0xff)"},
      {R"~(<? re_split("b", "é" + chr(195))>)~",
       "|error: 1/4 Text is not UTF-8 at byte offset 2: UTF-8 error: 1 byte missing at end"},
      // long texts: the faults lie past the first blocks of the UTF-8 check
      {longText(7, "é") + "<? re_replace(\"b\", s + chr(255) + \"b\", \"c\")>",
       "\n|error: 2/4 Text is not UTF-8 at byte offset 130: UTF-8 error: illegal byte (0xfe or 0xff)"},
      {longText(8, "") + "<? re_match(\"b\", s + \"é\" + chr(237) + chr(160) + chr(128) + s)>",
       "\n|error: 2/4 Text is not UTF-8 at byte offset 258: UTF-8 error: code points 0xd800-0xdfff are not defined"},
      {R"~(<? re_match(1, "a")>)~", "|error: 1/4 Parameter 1 must be of type String."},
      {R"~(<? re_match("a", null)>)~", "|error: 1/4 Parameter 2 must be of type String."},
      {R"~(<? re_replace("a", "b", 3)>)~", "|error: 1/4 Parameter 3 must be of type String."},
      {R"~(<? re_match_all("a", 3)>)~", "|error: 1/4 Parameter 2 must be of type String."},
  };
  expectAll(cases);
}

// Patterns that would backtrack for ages stop at the match limit, deep ones
// at the depth limit, compiled (JIT) or interpreted.
TEST(RegexBuiltins, RunawayPatternsStop) {
  const std::string thirtyAs(30, 'a');
  const Case cases[] = {
      {"<? re_match(\"(a+)+$\", \"" + thirtyAs + "b\")>", "|error: 1/4 Regular expression reached its match limit"},
      {"<? re_match(\"(*NO_JIT)(a+)+$\", \"" + thirtyAs + "b\")>",
       "|error: 1/4 Regular expression reached its match limit"},
      {"<? re_replace(\"(a|aa)+$\", \"" + thirtyAs + thirtyAs + "b\", \"\")>",
       "|error: 1/4 Regular expression reached its match limit"},
      {longText(14, "c") + "<? len(re_match(\"(?:a|b)*c\", s)[0])>", "\n16385"},
      {longText(14, "c") + "<? len(re_match(\"(*NO_JIT)(?:a|b)*c\", s)[0])>", "\n16385"},
      {longText(20, "c") + "<? re_match(\"(?:a|b)*c\", s)>", "\n|error: 2/4 Regular expression reached its depth limit"},
      {longText(20, "c") + "<? re_match(\"(*NO_JIT)(?:a|b)*c\", s)>",
       "\n|error: 2/4 Regular expression reached its depth limit"},
  };
  expectAll(cases);
}

} // namespace
