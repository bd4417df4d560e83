// caltime, localtime, gmtime, mktime, strftime, strptime and difftime
// through compiled pages, under fixed time zones (UTC and Europe/Berlin,
// which has daylight saving time). The zone of the process is restored
// after every test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "builtin_pages.h"

namespace {

// TZ set for the life of the object; the old value (or none) comes back.
class ZoneScope {
public:
  explicit ZoneScope(const char *zone) {
    if (const char *old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (previous_) setenv("TZ", previous_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ZoneScope(const ZoneScope &) = delete;
  ZoneScope &operator=(const ZoneScope &) = delete;

private:
  std::optional<std::string> previous_;
};

struct ZoneCase {
  const char *zone;
  std::string page;
  std::string expected;
};

void expectInZones(std::initializer_list<ZoneCase> cases) {
  for (const ZoneCase &c : cases) {
    ZoneScope zone(c.zone);
    EXPECT_EQ(runPage(c.page), c.expected) << c.zone << ": " << c.page;
  }
}

// The nine fields of a time tuple in order, as "sec:min:hour mday.mon.year wday/yday dst".
std::string show(const char *t) {
  std::string v(t);
  return "<? " + v + ".sec>:<? " + v + ".min>:<? " + v + ".hour> <? " + v + ".mday>.<? " + v + ".mon>.<? " + v +
         ".year> <? " + v + ".wday>/<? " + v + ".yday> <? " + v + ".isdst>";
}

TEST(TimeBuiltins, BreakingDownSeconds) {
  std::string t = show("t");
  expectInZones({
      {"UTC0", ("<let t = gmtime(0)>" + t), "0:0:0 1.0.1970 4/0 0"},
      {"Europe/Berlin", ("<let t = localtime(0)>" + t), "0:0:1 1.0.1970 4/0 0"},
      {"Europe/Berlin", ("<let t = gmtime(0)>" + t), "0:0:0 1.0.1970 4/0 0"},
      // 2024-07-01 12:00 UTC is summer time in Berlin
      {"Europe/Berlin", ("<let t = localtime(1719835200)>" + t), "0:0:14 1.6.2024 1/182 1"},
      {"UTC0", ("<let t = localtime(-1)>" + t), "59:59:23 31.11.1969 3/364 0"},
      {"UTC0", "<let t = gmtime(0)><forin k, t>[<? fname(t[k])>]</forin>",
       "[sec][min][hour][mday][mon][year][wday][yday][isdst]"},
      {"UTC0", "<? localtime(\"1\")>", "|error: 1/4 Argument of localtime must be a Integer"},
      {"UTC0", "<? gmtime(1.5)>", "|error: 1/4 Argument of gmtime must be a Integer"},
      {"UTC0", "<? gmtime(null)>", "|error: 1/4 Argument of gmtime must be a Integer"},
  });
}

TEST(TimeBuiltins, MktimeNormalisesItsTupleInPlace) {
  const char *jan32 = "<let t = emptytuple><let t.year = 2024><let t.mon = 0><let t.mday = 32><let t.extra = 5>";
  std::string t = show("t");
  expectInZones({
      // 1 February 2024, a Thursday; fields other than the nine are gone
      {"UTC0", (std::string(jan32) + "<? mktime(t)> " + t + " <? isdecl(t.extra)>"),
       "1706745600 0:0:0 1.1.2024 4/31 0 false"},
      // another holder of the tuple sees the rewrite
      {"UTC0", (std::string(jan32) + "<let u = t><? mktime(u)> <? t.mday>.<? t.mon>"), "1706745600 1.1"},
      // year 99 is 1999, 2024 is 2024
      {"UTC0", "<let t = emptytuple><let t.year = 99><let t.mday = 1><? mktime(t)> <? t.year>", "915148800 1999"},
      {"UTC0", "<let t = emptytuple><let t.year = 1900><let t.mday = 1><? mktime(t)> <? t.year>", "-1 1900"},
      {"UTC0", "<let t = emptytuple><let t.year = 2024><let t.mday = 1><? mktime(t)>", "1704067200"},
      {"UTC0", "<let t = emptytuple><let t.year = 70><let t.mday = 1><let t.sec = -1><? mktime(t)> <? t.year>",
       "-1 1969"},
      // local time: in January Berlin is an hour ahead of UTC
      {"Europe/Berlin", "<let t = emptytuple><let t.year = 2024><let t.mday = 1><? mktime(t)> <? t.isdst>",
       "1704063600 0"},
      // a summer date given without isdst is read as winter time and comes back in summer time
      {"Europe/Berlin",
       ("<let t = emptytuple><let t.year = 2024><let t.mon = 6><let t.mday = 1><let t.hour = 12><? mktime(t)> " + t)
           ,
       "1719831600 0:0:13 1.6.2024 1/182 1"},
      {"Europe/Berlin",
       "<let t = emptytuple><let t.year = 2024><let t.mon = 6><let t.mday = 1><let t.hour = 12><let t.isdst = 1>"
       "<? mktime(t)> <? t.hour>",
       "1719828000 12"},
      // beyond what an Integer holds
      {"UTC0", "<let t = emptytuple><let t.year = 2100><let t.mday = 1><? mktime(t)> <? t.year>", "-1 2100"},
      {"UTC0", "<let t = emptytuple><let t.year = 2147483647><let t.mon = 2147483647><? mktime(t)>", "-1"},
      {"UTC0", "<? mktime(gmtime(86400))>", "86400"},
      {"UTC0", "<? mktime(0)>", "|error: 1/4 argument of mktime must be a tuple"},
      {"UTC0", "<? mktime(\"t\")>", "|error: 1/4 argument of mktime must be a tuple"},
  });
}

TEST(TimeBuiltins, TupleFieldsMustBeIntegers) {
  for (const char *name : {"sec", "min", "hour", "mday", "mon", "year", "wday", "yday", "isdst"}) {
    std::string set = std::string("<let t = emptytuple><let t.") + name + " = \"1\">";
    std::string error = std::string("|error: 1/") + std::to_string(set.size() + 4) + " " + name +
                        " must be of type Integer";
    EXPECT_EQ(runPage(set + "<? mktime(t)>"), error) << name;
    EXPECT_EQ(runPage(set + "<? strftime(t)>"), error) << name;
  }
  EXPECT_EQ(runPage("<let t = emptytuple><let t.year = null><? mktime(t)>"),
            "|error: 1/43 year must be of type Integer");
}

TEST(TimeBuiltins, Strftime) {
  expectInZones({
      {"UTC0", "<? strftime(gmtime(0))>", "Thu Jan  1 00:00:00 1970"},
      {"UTC0", "<? strftime(\"%Y-%m-%d %H:%M:%S\", gmtime(86399))>", "1970-01-01 23:59:59"},
      // wday and yday are printed as given, not computed
      {"UTC0", "<let t = emptytuple><let t.year = 2024><let t.wday = 2><let t.yday = 9><? strftime(\"%a %j %Y\", t)>",
       "Tue 010 2024"},
      {"UTC0", "<let t = emptytuple><let t.year = 99><? strftime(\"%Y\", t)>", "1999"},
      {"Europe/Berlin", "<? strftime(\"%H %Z\", localtime(1719835200))>", "14 CEST"},
      // the text ends at the format's first NUL
      {"UTC0", "<? strftime(\"%Y\" + chr(0) + \"%m\", gmtime(0))>", "1970"},
      // an empty result, and one longer than 1023 bytes, are Null
      {"UTC0", "<? isnull(strftime(\"\", gmtime(0)))>", "true"},
      {"UTC0", "<let f = \"\"><let i = 0><while i < 300><let f = f + \"%Y\"><let i = i + 1></while>"
               "<let f = substring(f, 0, 510)><? len(strftime(f + \"abc\", gmtime(0)))>,"
               "<? isnull(strftime(f + \"abcd\", gmtime(0)))>",
       "1023,true"},
      // out-of-range fields do not reach past the library's name tables
      {"UTC0", "<let t = emptytuple><let t.wday = 99><let t.mon = -5><? strftime(\"%a %b %A %B\", t)>", "? ? ? ?"},
      {"UTC0", "<? strftime(1, gmtime(0))>", "|error: 1/4 Format argument of strftime must be a String"},
      {"UTC0", "<? strftime(\"%c\", 1)>", "|error: 1/4 last argument of strftime must be a tuple"},
      {"UTC0", "<? strftime(\"%c\")>", "|error: 1/4 last argument of strftime must be a tuple"},
  });
}

TEST(TimeBuiltins, StrptimeFillsItsPlaceEvenWithoutMatch) {
  std::string t = show("t");
  expectInZones({
      {"UTC0", "<let t = 0><? strptime(\"2024-03-05 rest\", \"%Y-%m-%d\", t)> " + t, "10 0:0:0 5.2.2024 2/64 0"},
      // no match: Null, and the tuple holds what was parsed, the rest 0
      {"UTC0", "<let t = 0><? isnull(strptime(\"2024-xx\", \"%Y-%m\", t))> " + t, "true 0:0:0 0.0.2024 0/0 0"},
      {"UTC0", "<let t = 0><? isnull(strptime(\"\", \"%H\", t))> " + t, "true 0:0:0 0.0.1900 0/0 0"},
      // a tuple in the place is refilled: its other holders see the result, its other fields are gone
      {"UTC0",
       "<let t = emptytuple><let t.x = 1><let u = t><? strptime(\"12:30\", \"%H:%M\", t)> <? u.hour>:<? u.min> "
       "<? isdecl(u.x)>",
       "5 12:30 false"},
      {"UTC0", "<let t = emptytuple><let t.a = \"s\"><? strptime(\"7\", \"%H\", t.a)> <? t.a.hour>", "1 7"},
      // the text ends at its first NUL
      {"UTC0", "<let t = 0><? isnull(strptime(\"7\" + chr(0) + \"8\", \"%H%M\", t))> <? t.hour>", "true 7"},
      {"UTC0", "<let t = 0><? strptime(1, \"%H\", t)>", "|error: 1/15 First argument of strptime must be a String"},
      {"UTC0", "<let t = 0><? strptime(\"1\", null, t)>",
       "|error: 1/15 Format argument of strptime must be a String"},
      {"UTC0", "<let t = 0><? strptime(\"1\", \"%H\", 5)>",
       "compile: fatal 1/35 lvalue expected, i.e. as variable or tuple field where a value can be assigned to"},
  });

  // gl.ro holds a read-only value
  ParseFixture fixture;
  Value &gl = fixture.context().interp->globalScope;
  Field *ro = findOrAddField(fixture.context(), gl.tuple, internIdent(fixture.context(), "ro"));
  ro->value = integerValue(5);
  ro->value.flags = kReadOnly;
  EXPECT_EQ(runPageIn(fixture, "<? strptime(\"1\", \"%H\", gl.ro)>"), "|error: 1/4 Can't assign to 3nd argument");
}

TEST(TimeBuiltins, DifftimeAndCaltime) {
  const PageCase cases[] = {
      {"<? difftime(10, 4)>,<? isreal(difftime(10, 4))>,<? difftime(4, 10)>", "6.000000,true,-6.000000"},
      {"<? difftime(2147483647, -2147483647 - 1)>", "4294967295.000000"},
      {"<? difftime(\"10\", 4)>", "|error: 1/4 1st argument of difftime must be an Integer"},
      {"<? difftime(10, 4.0)>", "|error: 1/4 2nd argument of difftime must be an Integer"},
      {"<? isinteger(caltime())>", "true"},
  };
  expectPages(cases);

  long before = static_cast<long>(std::time(nullptr));
  long now = std::stol(runPage("<? caltime()>"));
  long after = static_cast<long>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

} // namespace
