// Dates and times: caltime, localtime, gmtime, mktime, strftime, strptime
// and difftime, thin layers over the C library's functions of those names.
//
// Pages see a broken-down time as a time tuple: the Integer fields sec, min,
// hour, mday, mon, year, wday, yday and isdst, in that order, with the full
// year (2024) where the C library counts from 1900.
#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "builtins/locale.h"
#include "interp/elements.h"

namespace {

constexpr char kLocaltimeNotInteger[] = "Argument of localtime must be a Integer";
constexpr char kGmtimeNotInteger[] = "Argument of gmtime must be a Integer";
constexpr char kConversionFailed[] = "Failed to localtime()";
constexpr char kMktimeNotTuple[] = "argument of mktime must be a tuple";
constexpr char kStrftimeFormat[] = "Format argument of strftime must be a String";
constexpr char kStrftimeNotTuple[] = "last argument of strftime must be a tuple";
constexpr char kStrptimeText[] = "First argument of strptime must be a String";
constexpr char kStrptimeFormat[] = "Format argument of strptime must be a String";
constexpr char kCannotAssignThird[] = "Can't assign to 3nd argument";
constexpr char kDifftimeFirst[] = "1st argument of difftime must be an Integer";
constexpr char kDifftimeSecond[] = "2nd argument of difftime must be an Integer";

constexpr char kDefaultFormat[] = "%c";
constexpr std::size_t kFormatBuffer = 1024;
constexpr int kYearBase = 1900;

// One field of the time tuple: its name, where it lives in a struct tm, and
// the message for a value that is no Integer.
struct TimeField {
  const char *name;
  int std::tm::*member;
  const char *notInteger;
};

// The order in which a time tuple gets its fields.
constexpr TimeField kTimeFields[] = {
    {"sec", &std::tm::tm_sec, "sec must be of type Integer"},
    {"min", &std::tm::tm_min, "min must be of type Integer"},
    {"hour", &std::tm::tm_hour, "hour must be of type Integer"},
    {"mday", &std::tm::tm_mday, "mday must be of type Integer"},
    {"mon", &std::tm::tm_mon, "mon must be of type Integer"},
    {"year", &std::tm::tm_year, "year must be of type Integer"},
    {"wday", &std::tm::tm_wday, "wday must be of type Integer"},
    {"yday", &std::tm::tm_yday, "yday must be of type Integer"},
    {"isdst", &std::tm::tm_isdst, "isdst must be of type Integer"},
};
constexpr std::int32_t kTimeFieldCount = static_cast<std::int32_t>(std::size(kTimeFields));

bool isYear(const TimeField &f) { return f.member == &std::tm::tm_year; }

// A page's year as the C library counts it: 1900 and later are full years,
// smaller numbers are already years since 1900 (99 is 1999).
int libraryYear(std::int32_t year) { return year >= kYearBase ? year - kYearBase : year; }

// The full year of a struct tm, kept within an Integer.
std::int32_t pageYear(int tmYear) {
  std::int64_t year = std::int64_t{tmYear} + kYearBase;
  return static_cast<std::int32_t>(std::min<std::int64_t>(year, INT32_MAX));
}

// A time tuple as the C library's broken-down time: fields the tuple lacks
// are 0, other fields of the tuple are ignored.
std::tm readTimeTuple(RequestContext &ctx, const Tuple *t) {
  std::tm tm{};
  for (const TimeField &f : kTimeFields) {
    Ident name = findIdent(ctx, f.name, std::strlen(f.name));
    const Field *field = name == kNoIdent ? nullptr : findField(t, name);
    if (!field) continue;
    if (field->value.type != ValueType::Integer) builtinError(ctx, f.notInteger);
    std::int32_t v = field->value.integer;
    tm.*f.member = isYear(f) ? libraryYear(v) : v;
  }
  return tm;
}

// Empties `t` and gives it the nine fields of `tm`.
void fillTimeTuple(RequestContext &ctx, Tuple *t, const std::tm &tm) {
  removeFields(ctx, t, t->fields, t->count);
  setCount(ctx, t, kTimeFieldCount, kTimeFieldCount);
  for (std::int32_t i = 0; i < kTimeFieldCount; ++i) {
    const TimeField &f = kTimeFields[i];
    Field &field = t->fields[i];
    field.ident = internIdent(ctx, f.name);
    field.value = integerValue(isYear(f) ? pageYear(tm.tm_year) : tm.*f.member);
  }
}

// A new time tuple, marked temporary, as a handler's result.
Value newTimeTuple(RequestContext &ctx, const std::tm &tm) {
  Value v;
  Tuple *t = newTupleValue(ctx, v, kTimeFieldCount);
  fillTimeTuple(ctx, t, tm);
  v.flags = kTemporary;
  return v;
}

// The text of a String argument up to its first NUL, as the C library reads it.
std::string cText(const Value &s) { return std::string(searchText(s)); }

void finish(RequestContext &ctx, int count, StackSlot *args, const Value &result) {
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

void builtinCaltime(RequestContext &ctx, int count, StackSlot *args) {
  setResult(args, integerValue(static_cast<std::int32_t>(std::time(nullptr))));
}

using Breakdown = std::tm *(*)(const std::time_t *, std::tm *);

template <Breakdown breakdown, const char *notInteger>
void builtinBreakdown(RequestContext &ctx, int count, StackSlot *args) {
  const Value &t = args[0].value;
  if (t.type != ValueType::Integer) builtinError(ctx, notInteger);
  std::time_t seconds = t.integer;
  std::tm tm{};
  if (!breakdown(&seconds, &tm)) builtinError(ctx, kConversionFailed);
  setResult(args, newTimeTuple(ctx, tm));
}

// mktime(tm): the seconds of a local time; tm is rewritten with the
// normalised fields. A time an Integer cannot hold gives -1.
void builtinMktime(RequestContext &ctx, int count, StackSlot *args) {
  const Value &arg = args[0].value;
  if (arg.type != ValueType::Tuple || !arg.tuple) builtinError(ctx, kMktimeNotTuple);
  std::tm tm = readTimeTuple(ctx, arg.tuple);
  std::time_t seconds = std::mktime(&tm);
  if (seconds < INT32_MIN || seconds > INT32_MAX) seconds = -1;
  fillTimeTuple(ctx, arg.tuple, tm);
  finish(ctx, count, args, integerValue(static_cast<std::int32_t>(seconds)));
}

// strftime([format,] tm): wday and yday are taken as given.
void builtinStrftime(RequestContext &ctx, int count, StackSlot *args) {
  std::string format = kDefaultFormat;
  if (count > 1) {
    if (args[0].value.type != ValueType::String) builtinError(ctx, kStrftimeFormat);
    format = cText(args[0].value);
  }
  const Value &last = args[count - 1].value;
  if (last.type != ValueType::Tuple || !last.tuple) builtinError(ctx, kStrftimeNotTuple);
  std::tm tm = readTimeTuple(ctx, last.tuple);
  char buffer[kFormatBuffer];
  std::size_t length;
  {
    LangLocale locale(ctx, LC_TIME);
    // 0 also when the text does not fit: the buffer's contents are then
    // undefined, and the result is Null like an empty one.
    length = std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
  }
  releaseArguments(ctx, count, args, 0);
  setResult(args, length ? newStringResult(ctx, buffer, static_cast<std::uint32_t>(length)) : nullValue());
}

// The place strptime's third argument names, which gets the time tuple:
// a Tuple there is refilled, anything else replaced by a new one.
void storeTimeTuple(RequestContext &ctx, Value *place, const std::tm &tm) {
  if (place->type == ValueType::Tuple && place->tuple) {
    fillTimeTuple(ctx, place->tuple, tm);
    return;
  }
  assignToPlace(ctx, place, newTimeTuple(ctx, tm));
}

// strptime(s, format, tm): the count of characters consumed, Null when s
// does not match; tm gets what was parsed either way.
void builtinStrptime(RequestContext &ctx, int count, StackSlot *args) {
  if (args[0].value.type != ValueType::String) builtinError(ctx, kStrptimeText);
  if (args[1].value.type != ValueType::String) builtinError(ctx, kStrptimeFormat);
  Value *place = args[2].place;
  if (!place || (place->flags & kReadOnly)) builtinError(ctx, kCannotAssignThird);
  std::string text = cText(args[0].value), format = cText(args[1].value);
  std::tm tm{};
  const char *end;
  {
    LangLocale locale(ctx, LC_TIME);
    end = ::strptime(text.c_str(), format.c_str(), &tm);
  }
  storeTimeTuple(ctx, place, tm);
  Value result = end ? integerValue(static_cast<std::int32_t>(end - text.c_str())) : nullValue();
  releaseArguments(ctx, 2, args, 0);
  setResult(args, result);
}

void builtinDifftime(RequestContext &ctx, int count, StackSlot *args) {
  if (args[0].value.type != ValueType::Integer) builtinError(ctx, kDifftimeFirst);
  if (args[1].value.type != ValueType::Integer) builtinError(ctx, kDifftimeSecond);
  setResult(args, realValue(std::difftime(args[0].value.integer, args[1].value.integer)));
}

} // namespace

extern const BuiltinEntry kTimeBuiltins[] = {
    {"caltime", builtinCaltime, 0, 0, ""},
    {"localtime", builtinBreakdown<localtime_r, kLocaltimeNotInteger>, 1, 1, ""},
    {"gmtime", builtinBreakdown<gmtime_r, kGmtimeNotInteger>, 1, 1, ""},
    {"mktime", builtinMktime, 1, 1, ""},
    {"strftime", builtinStrftime, 1, 2, ""},
    {"strptime", builtinStrptime, 3, 3, "EEL"},
    {"difftime", builtinDifftime, 2, 2, ""},
    {"", nullptr, 0, 0, nullptr},
};
