#include "server/predefined_variables.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/errors.h"
#include "core/predefined_idents.h"
#include "db/query_tags.h"

namespace {

Value temporary(Value v) {
  v.flags |= kTemporary;
  return v;
}

// The copy is needed because `s` may point into a local buffer, as it does in hostname, which is
// gone once the reader returns.
Value text(RequestContext &ctx, std::string_view s) {
  StringRef copy = dupString(ctx, s.data(), static_cast<std::uint32_t>(s.size()));
  return temporary(stringValue(copy.bytes, copy.length));
}

// Keeps an absent variable (null) apart from one that is present but empty (an empty string).
Value textOrNull(RequestContext &ctx, std::optional<std::string_view> s) {
  return s ? text(ctx, *s) : nullValue();
}

Value cgi(RequestContext &ctx, std::string_view name) { return textOrNull(ctx, cgiVariable(ctx, name)); }

struct LocalNow {
  struct tm tm;
  int milliseconds;
};
// Date, time and daylight flag come from one clock reading here, so the milliseconds belong to the
// same second as the broken-down time.
LocalNow localNow() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  LocalNow local{};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local.tm);
  local.milliseconds = static_cast<int>(now.tv_usec / 1000);
  return local;
}

Value hostname(RequestContext &ctx) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return text(ctx, "localhost");
  // gethostname need not terminate a name that it had to cut to the buffer's size.
  name[sizeof name - 1] = '\0';
  return text(ctx, name);
}

Value date(RequestContext &) {
  struct tm tm = localNow().tm;
  // The decimal digits read as year, month, day: 5 March 2024 gives 2024 * 10000 + 3 * 100 + 5 =
  // 20240305. tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  return integerValue((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
}

Value timeOfDay(RequestContext &) {
  LocalNow now = localNow();
  // The digits read as hours, minutes, seconds and milliseconds: 14:05:09.007 gives 140509 * 1000
  // + 7 = 140509007. The largest ordinary value, 235959999, still fits a 32-bit integer. Leading
  // zeros are lost, so 00:00:01.000 is just 1000.
  return integerValue(((now.tm.tm_hour * 100 + now.tm.tm_min) * 100 + now.tm.tm_sec) * 1000 + now.milliseconds);
}

Value timeZone(RequestContext &) {
  // tzset fills the global `timezone` with the seconds west of UTC, so a zone one hour east gives
  // -3600. Daylight saving is not included; SrvDaylight tells about that.
  tzset();
  return integerValue(static_cast<std::int32_t>(timezone));
}

Value daylight(RequestContext &) { return integerValue(localNow().tm.tm_isdst > 0 ? 1 : 0); }

// Two fields named 0 and 1: the standard and the daylight zone's names.
Value zoneNames(RequestContext &ctx) {
  tzset();
  Value result;
  Tuple *t = newTupleValue(ctx, result, 2);
  const char *names[2] = {tzname[0], tzname[1]};
  for (int i = 0; i < 2; ++i) {
    // One character is enough for the field name because the index is only 0 or 1; more fields
    // than ten would need real number formatting.
    char fieldName[2] = {static_cast<char>('0' + i), '\0'};
    Field *f = appendField(ctx, t, internIdent(ctx, fieldName, 1));
    f->value = names[i] && *names[i] ? text(ctx, names[i]) : nullValue();
    // text() marks its string as temporary, but here the string is part of the tuple, and only the
    // tuple as a whole is handed out with that mark.
    f->value.flags = 0;
  }
  return temporary(result);
}

Value lastModified(RequestContext &ctx) {
  struct stat st;
  // Null both when no page file is set yet and when the file cannot be looked at.
  if (ctx.page.pageFile.empty() || stat(ctx.page.pageFile.c_str(), &st) != 0) return nullValue();
  return integerValue(static_cast<std::int32_t>(st.st_mtime));
}

Value fileName(RequestContext &ctx) {
  return ctx.page.pageFile.empty() ? nullValue() : text(ctx, ctx.page.pageFile);
}

Value serverPort(RequestContext &ctx) {
  std::optional<std::string_view> port = cgiVariable(ctx, "SERVER_PORT");
  if (!port || port->empty()) return nullValue();
  // atoi needs a terminated string, which a string_view does not promise, so the digits are copied
  // first. Text that does not start with a number gives 0.
  return integerValue(std::atoi(std::string(*port).c_str()));
}

Value remoteUserValue(RequestContext &ctx) { return textOrNull(ctx, remoteUser(ctx)); }

using Reader = Value (*)(RequestContext &ctx);

// Indexed by identifier number from the first predefined variable on; the
// order is that of the predefined identifiers.
constexpr std::array<Reader, kLastPredefinedVariable - kFirstPredefinedVariable + 1> kReaders = {
    [](RequestContext &ctx) { return cgi(ctx, "REMOTE_HOST"); },            // SrvHost
    [](RequestContext &ctx) { return cgi(ctx, "REMOTE_HOST"); },            // Srv_Remote_Host
    hostname,                                                               // SrvHostname
    [](RequestContext &) { return nullValue(); },                           // SrvName
    [](RequestContext &ctx) { return cgi(ctx, "REMOTE_ADDR"); },            // SrvIp
    [](RequestContext &ctx) { return cgi(ctx, "REMOTE_ADDR"); },            // Srv_Remote_Addr
    date,                                                                   // SrvDate
    timeOfDay,                                                              // SrvTime
    timeZone,                                                               // SrvTimeZone
    daylight,                                                               // SrvDaylight
    zoneNames,                                                              // SrvTZName
    lastModified,                                                           // SrvLastModified
    currentColumnName,                                                      // SrvFname
    currentColumnValue,                                                     // SrvField
    [](RequestContext &ctx) { return text(ctx, "korvex"); },                // SrvServer
    [](RequestContext &ctx) { return text(ctx, "ODBC"); },                  // SrvDbsys
    [](RequestContext &ctx) { return text(ctx, "LINUX"); },                 // SrvOs
    [](RequestContext &ctx) { return cgi(ctx, "HTTP_USER_AGENT"); },        // SrvUserAgent
    [](RequestContext &ctx) { return cgi(ctx, "HTTP_USER_AGENT"); },        // Srv_Http_User_Agent
    remoteUserValue,                                                        // SrvUser
    remoteUserValue,                                                        // Srv_Remote_User
    [](RequestContext &ctx) { return cgi(ctx, "HTTP_REFERER"); },           // Srv_Referer
    [](RequestContext &ctx) { return cgi(ctx, "HTTP_REFERER"); },           // Srv_Http_Referer
    [](RequestContext &ctx) { return cgi(ctx, "SERVER_NAME"); },            // Srv_Server_Name
    serverPort,                                                             // Srv_Server_Port
    [](RequestContext &ctx) { return cgi(ctx, "SERVER_ADMIN"); },           // Srv_Server_Admin
    [](RequestContext &ctx) { return cgi(ctx, "SERVER_PROTOCOL"); },        // Srv_Server_Protocol
    [](RequestContext &ctx) { return cgi(ctx, "SERVER_SOFTWARE"); },        // Srv_Server_Software
    [](RequestContext &ctx) { return cgi(ctx, "HTTP_ACCEPT"); },            // Srv_Http_Accept
    fileName,                                                               // SrvFileName
    [](RequestContext &ctx) { return text(ctx, localUrl(ctx)); },           // SrvLocalUrl
    [](RequestContext &) { return realValue(2.01); },                       // SrvKorvexVersion
    [](RequestContext &ctx) { return text(ctx, "2.01b"); },                 // SrvKorvexVersionString
    [](RequestContext &ctx) { return text(ctx, "2.0"); },                   // SrvKorvexRelease
    [](RequestContext &ctx) {                                               // SrvDebug
      return booleanValue(debuggingAllowed(ctx));
    },
};
// Trips when an identifier is added to or removed from the variable range. The array takes its
// size from that range, so a forgotten reader would not fail to compile but leave a null pointer
// in the last slot, and one put in the wrong place would shift the readers after it.
static_assert(kLastPredefinedVariable - kFirstPredefinedVariable + 1 == 35, "one reader per predefined variable");

} // namespace

bool readPredefinedVariable(RequestContext &ctx, Ident name, Value &out) {
  if (!isPredefinedVariable(name)) return false;
  // SrvDate has number 7 and the first variable number 1, so it uses slot 6, `date`.
  out = kReaders[name - kFirstPredefinedVariable](ctx);
  return true;
}

