// What pages ask the server about itself, through compiled pages: the call
// chain (_GetCallerName, _GetCallerPosition), the last call through an
// object (_GetLastIdId, _GetLastIdObject), _shelltemp and _serverdocroot.
#include <gtest/gtest.h>

#include <string>

#include "builtin_pages.h"
#include "server/listener.h"

namespace {

TEST(CallChain, Names) {
  const PageCase cases[] = {
      // level 0 runs the definition calling the built-in; which 1 names the
      // definition whose code made the call.
      {"<def inner><? _GetCallerName(0)>/<? _GetCallerName(1)>/<? _GetCallerName(0, 1)>/"
       "<? isnull(_GetCallerName(2))>/<? isnull(_GetCallerName(1, 1))></def>"
       "<def outer><inner></def><outer>",
       "inner/outer/outer/true/true"},
      // Past the page the walk stays at the page; a negative level is 0.
      {"<def f><? isnull(_GetCallerName(99))>,<? _GetCallerName(-3)></def><f>", "true,f"},
      {"<? isnull(_GetCallerName(0))>,<? isnull(_GetCallerName(0, 1))>", "true,true"},
      // A body belongs to the definition whose text holds it; the
      // environment running it is what started its frame.
      {"<defenv env><defbody></defenv>"
       "<def q><env><? _GetCallerName(0)>,<? _GetCallerName(0, 1)>,<? _GetCallerName(1)></env></def>"
       "<def r><q></def><r>",
       "q,env,r"},
      // An expression call and a method called through an object.
      {"<def f><return _GetCallerName(0) + \"<\" + _GetCallerName(1)></def><def g><? f()></def><g>", "f&lt;g"},
      {"<def A><inherit><def m><? _GetCallerName(0)>:<? _GetCallerName(1)></def></def>"
       "<def p><let a = A()><let a.m()></def><p>",
       "m:p"},
      {"<? isnull(_GetCallerName(0, 2))>", "true"},
      {"<? _GetCallerName(\"0\")>", "|error: 1/4 Parameter 1 must be of type Integer."},
      {"<? _GetCallerName(0, null)>", "|error: 1/4 Parameter 2 must be of type Integer."},
  };
  expectPages(cases);
}

// Positions print as line:column.
std::string at(const std::string &call) {
  return "<let p = " + call + "><if isnull(p)>-<else><? p.Line>:<? p.Column></if>";
}

TEST(CallChain, Positions) {
  // Line 1: the definitions; line 2: the calls.
  std::string page = "<def inner>" + at("_GetCallerPosition(0, 0)") + " " + at("_GetCallerPosition(0, 1)") + " " +
                     at("_GetCallerPosition(1, 1)") + " " + at("_GetCallerPosition(0, 4)") + " " +
                     at("_GetCallerPosition(1, 0)") + " " + at("_GetCallerPosition(9, 0)") + "</def>"
                     "<def outer>\n  <inner></def>\n" +
                     "<outer>";
  // A tag call stands where its name begins. The call of inner (2:4); this
  // built-in's call (1:...); where outer stands (its call of inner); where
  // the page stands (its call of outer, 3:2); the call of outer; the page
  // has no call.
  std::string column = std::to_string(std::string("<def inner><let p = _GetCallerPosition(0, 0)>"
                                                  "<if isnull(p)>-<else><? p.Line>:<? p.Column></if> <let p = ")
                                          .size() +
                                      1);
  EXPECT_EQ(runPage(page), "\n\n  2:4 1:" + column + " 2:4 3:2 3:2 -");
}

TEST(CallChain, DefinitionAndBodyPositions) {
  std::string page = "<defenv env>" + at("_GetCallerPosition(1, 3)") + "|<defbody></defenv>\n" +
                     "<def q>\n<env>" + at("_GetCallerPosition(0, 2)") + "</env></def>\n<q>";
  std::string out = runPage(page);
  // The body env runs begins on line 3 with the <let> right after <env>
  // (its first instruction stands at the variable, column 11); the body's
  // code belongs to q, whose code begins with the call of env (3:2).
  EXPECT_EQ(out, "\n\n\n3:11|3:2");
  EXPECT_EQ(runPage(at("_GetCallerPosition(0, 3)") + at("_GetCallerPosition(0, 2)") + at("_GetCallerPosition(0, 5)") +
                    at("_GetCallerPosition(0, -1)")),
            "----");
}

TEST(CallChain, PositionsNameTheirFile) {
  EXPECT_EQ(runPage("<? _GetCallerPosition(0, 1).File>"), "** DYNAMIC TEXT **");
}

TEST(LastCallThroughAnObject, NameAndObject) {
  const char *classes = "<def A n><inherit><let this.n = n><def m><return this.n></def><def k></def></def>";
  const PageCase cases[] = {
      {"<? isnull(_GetLastIdId())>,<? isnull(_GetLastIdObject())>", "true,true"},
      {"<let a = A(1)><let b = A(2)><? a.m()><let b.k()><? _GetLastIdId()>:<? _GetLastIdObject().n>", "1k:2"},
      {"<let a = A(1)><? a.m()><let a = null><? _GetLastIdId()>:<? _GetLastIdObject().n>", "1m:1"},
      // Calls by a plain name leave the record as it is.
      {"<def f></def><let a = A(7)><? a.M()><f><? _GetLastIdId()>", "7m"},
  };
  for (const PageCase &c : cases) EXPECT_EQ(runPage(std::string(classes) + c.page), c.expected) << c.page;
}

TEST(ServerSettings, ShelltempAndDocroot) {
  ParseFixture unset;
  EXPECT_EQ(runPageIn(unset, "<? isnull(_shelltemp())>"), "true");
  ParseFixture set;
  setOptionFromText(set.config, Option::Shelltemp, "/var/tmp/kvx");
  EXPECT_EQ(runPageIn(set, "<? _shelltemp()>"), "/var/tmp/kvx");

  ServerSettings &settings = serverSettings();
  ServerSettings saved = settings; // restored below, also for the tests after this one
  settings.documentRoot = "/srv/docs/";
  settings.systemDocumentRoot = "/srv/sys";
  settings.virtualDirectory = "/korvex2.0";
  const PageCase cases[] = {
      {"<? _serverdocroot()>", "/srv/docs/"},
      {"<? _serverdocroot(\"/a/b.kvx\")>", "/srv/docs/a/b.kvx"},
      {"<? _serverdocroot(\"/korvex2.0/x.kvx\")>", "/srv/sys/x.kvx"},
      {"<? _serverdocroot(1)>", "|error: 1/4 Parameter 1 must be of type String."},
  };
  expectPages(cases);
  // A path too long for a file name maps to nothing.
  EXPECT_EQ(runPage("<? isnull(_serverdocroot(\"/" + std::string(1100, 'x') + "\"))>"), "true");
  settings = saved;
}

} // namespace
