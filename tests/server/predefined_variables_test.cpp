// Reading the predefined variables of a page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/predefined_idents.h"
#include "interp/frame.h"
#include "server/predefined_variables.h"
#include "support/tuple_builders.h"

namespace {

// Reads predefined variables directly through readVariable, without a server, after filling in the
// request's environment by hand. read passes a null frame, so it finds predefined names only; the
// last test passes a frame to show where other names are looked up. text adds a type check on top
// of read.
class PredefinedVariables : public ::testing::Test, public RequestFixture {
protected:
  Value read(const char *name) { return readVariable(context(), nullptr, internIdent(context(), name)); }
  // For a value of another type it records a failure and returns an empty string, so bytes and
  // length are read only from strings.
  std::string text(const char *name) {
    Value v = read(name);
    EXPECT_EQ(v.type, ValueType::String) << name;
    return v.type == ValueType::String ? std::string(v.bytes, v.length) : "";
  }
};

TEST_F(PredefinedVariables, RequestValuesAndConstants) {
  Environment &env = *ctx->env;
  env.clientAddress = "10.1.2.3";
  // An empty host still reads as a String, whereas the rows with a null text expect Null.
  env.remoteHost = "";
  env.serverPort = "8081";
  env.urlPath = "/dir/page.kvx";
  env.userAgent = "tester/1.0";
  ctx->page.pageFile = "/www/dir/page.kvx";
  struct Case {
    const char *name;
    const char *text; // null: the variable is Null
  } cases[] = {
      {"SrvIp", "10.1.2.3"},          {"Srv_Remote_Addr", "10.1.2.3"},
      {"srvhost", ""},                {"SrvServer", "korvex"},
      {"SrvDbsys", "ODBC"},           {"SrvOs", "LINUX"},
      {"SrvUserAgent", "tester/1.0"}, {"Srv_Http_User_Agent", "tester/1.0"},
      {"SrvLocalUrl", "/dir/page.kvx"}, {"SrvFileName", "/www/dir/page.kvx"},
      {"SrvKorvexVersionString", "2.01b"}, {"SrvKorvexRelease", "2.0"},
      {"SrvName", nullptr},           {"SrvUser", nullptr},
      {"Srv_Referer", nullptr},       {"Srv_Http_Accept", nullptr},
      {"SrvFname", nullptr},          {"SrvField", nullptr},
  };
  for (const Case &c : cases) {
    if (c.text) EXPECT_EQ(text(c.name), c.text) << c.name;
    else EXPECT_EQ(read(c.name).type, ValueType::Null) << c.name;
  }
  // The port is held as text in the environment and comes out as an Integer.
  Value port = read("Srv_Server_Port");
  EXPECT_EQ(port.type, ValueType::Integer);
  EXPECT_EQ(port.integer, 8081);
  Value version = read("SrvKorvexVersion");
  EXPECT_EQ(version.type, ValueType::Real);
  EXPECT_DOUBLE_EQ(version.real, 2.01);
  EXPECT_EQ(read("SrvDebug").type, ValueType::Boolean);
  EXPECT_FALSE(text("SrvHostname").empty());
}

TEST_F(PredefinedVariables, DateTimeAndZone) {
  const char *saved = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer from getenv.
  std::string savedZone = saved ? saved : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  time_t before = time(nullptr);
  Value date = read("SrvDate"), clock = read("SrvTime");
  struct tm tm;
  localtime_r(&before, &tm);
  EXPECT_EQ(date.integer, (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
  // The time is packed as HHMMSSmmm: 134502123 gives hours 13, minutes 45 and seconds 2.
  int seconds = clock.integer / 1000 % 100, minutes = clock.integer / 100000 % 100, hours = clock.integer / 10000000;
  EXPECT_LT(clock.integer % 1000, 1000);
  // Two seconds of slack, since the variable is read a moment after the reference time was taken.
  EXPECT_LE(std::abs((hours * 3600 + minutes * 60 + seconds) - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec)), 2);
  // Counted in seconds west of UTC, so a zone one hour ahead is negative.
  EXPECT_EQ(read("SrvTimeZone").integer, -3600);
  EXPECT_EQ(read("SrvDaylight").integer, tm.tm_isdst > 0 ? 1 : 0);
  Value zones = read("SrvTZName");
  ASSERT_EQ(zones.type, ValueType::Tuple);
  ASSERT_EQ(zones.tuple->count, 2);
  EXPECT_EQ(std::string(zones.tuple->fields[0].value.bytes, zones.tuple->fields[0].value.length), "CET");
  EXPECT_EQ(std::string(zones.tuple->fields[1].value.bytes, zones.tuple->fields[1].value.length), "CEST");
  EXPECT_STREQ(identText(context(), zones.tuple->fields[1].ident), "1");
  if (saved) setenv("TZ", savedZone.c_str(), 1);
  else unsetenv("TZ");
  // Makes the C library take up the restored zone, so that later tests are not affected.
  tzset();
}

TEST_F(PredefinedVariables, OtherNamesComeFromTheFrame) {
  Value frame;
  Tuple *t = newTupleValue(context(), frame);
  addField(context(), t, "x", integerValue(7));
  EXPECT_EQ(readVariable(context(), t, internIdent(context(), "X")).integer, 7);
  // SrvPid is interned with the predefined names but is an ordinary variable.
  EXPECT_EQ(readVariable(context(), t, idSrvPid).type, ValueType::Error);
  EXPECT_EQ(readVariable(context(), nullptr, internIdent(context(), "y")).type, ValueType::Error);
}

} // namespace
