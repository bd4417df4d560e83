// Computed text: Strings printed with the format `korvex` (or `dbhtml`) are
// compiled and run where they are printed, in the frame that prints them.
#include <gtest/gtest.h>

#include <string>

#include "icode_page.h"

namespace {

struct Case {
  const char *page;
  const char *expected;
};

TEST(ComputedText, RunsInTheFrameThatPrintsIt) {
  const Case cases[] = {
      {"<? \"<? 1+1>\" korvex>", "2"},
      {"<let x = 1><? \"<let x = 5>\" korvex><? x>", "5"},
      {"<let x = 1><? \"<let y = x + 1>\" korvex><? y>", "2"},
      // Inside a def the text sees and sets the def's locals, not the page's.
      {"<def f><let x = 7><? \"<let x = x * 2>\" korvex><? x></def><let x = 1><f>/<? x>", "14/1"},
      // Text that prints computed text.
      {"<let t = \"<? \\\"<? 3*3>\\\" korvex>\"><? t korvex>", "9"},
      {"<let x = 2><? \"<? x>\" dbhtml>", "2"},
      // A computed text that writes nothing, and a String with only page text.
      {"[<? \"\" korvex>][<? \"a&b\" korvex>]", "[][a&b]"},
  };
  for (const Case &c : cases) EXPECT_EQ(runThroughIcode(c.page), c.expected) << c.page;
}

TEST(ComputedText, UsesTheDefinitionsOfTheRunningPage) {
  const Case cases[] = {
      {"<def hi n>hi <? n>!</def><? \"<hi n=2>\" korvex>", "hi 2!"},
      {"<def twice v><return v * 2></def><? \"<? twice(4)>\" korvex>", "8"},
      {"<defenv box>[<defbody>]</defenv><? \"<box>in</box>\" korvex>", "[in]"},
      {"<def C v><inherit><let this.v = v></def><? \"<? C(3).v>\" korvex>", "3"},
      // A definition made by computed text serves later computed text.
      {"<? \"<def g>g!</def>\" korvex><? \"<g>\" korvex>", "g!"},
  };
  for (const Case &c : cases) EXPECT_EQ(runThroughIcode(c.page), c.expected) << c.page;
}

TEST(ComputedText, StaticIncludesIncludeNothing) {
  EXPECT_EQ(runThroughIcode("<? \"a<include other.kvx>b\" korvex>"), "ab");
}

TEST(ComputedText, SyntaxErrorsGiveTheirPageAndEndTheRequest) {
  std::string out = runThroughIcode("before<? \"<if 1>x<b>\" korvex>after");
  EXPECT_EQ(out.rfind("before<h1>Syntax errors in computed korvex</h1>\n"
                      "The following text was given to the ? tag with korvex format\n<p>\n"
                      "<pre>\n&lt;if 1&gt;x&lt;b&gt;</pre>The following errors were detected \n<p>\n<pre>",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("|error: in ** DYNAMIC TEXT ** 1/"), std::string::npos) << out;
  EXPECT_NE(out.find("Syntax Errors in computed korvex"), std::string::npos) << out;
  EXPECT_EQ(out.find("after"), std::string::npos) << out;
}

TEST(ComputedText, RunTimeErrorsInsideEndTheRequest) {
  std::string out = runThroughIcode("a<? \"b<? 1/0>c\" korvex>d");
  EXPECT_EQ(out, "ab|error: in ** DYNAMIC TEXT ** 1/7 Division by zero") << out;
}

// Dynamic includes end to end are server tests; here only what needs no
// files: names the search cannot find or the name rules refuse, also in a
// request without a configuration (which has no error log either).
TEST(DynamicIncludeNames, UnknownAndRefusedNamesEndTheRun) {
  EXPECT_EQ(runThroughIcode("a<include><? \"part\" + \".kvx\"></include>b"),
            "a|error: in ** DYNAMIC TEXT ** 1/3 Dynamic Include File not found:  : part.kvx");
  EXPECT_EQ(runThroughIcode("<include>/etc/passwd</include>"),
            "|error: in ** DYNAMIC TEXT ** 1/2 Include filenames must be relative and end on .kvx or .html : "
            "/etc/passwd");
  EXPECT_EQ(runThroughIcode("a<include>part.kvx</include>b", false), "a|error: (no log line) ");
  EXPECT_EQ(runThroughIcode("<include>/etc/passwd</include>", false), "|error: (no log line) ");
}

} // namespace
