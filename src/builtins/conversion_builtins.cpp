// Conversions and tests of values: integer, real, the type tests, isnull,
// isdecl, isempty, htmlbool, default, random, srandom, copy and clone; and
// random_token.
//
// isnull, isdecl, isempty, htmlbool and default take field references: an
// undeclared variable arrives as a value of type Error instead of ending the
// run.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "core/system_random.h"
#include "core/tickets.h"
#include "interp/elements.h"

namespace {

constexpr char kSecondOnlyForString[] = "2nd argument only allowed, when 1st argument is a String";
constexpr char kBaseNotInteger[] = "Base Argument must be of type integer";
constexpr char kCannotAssignThird[] = "Can't assign to 3nd argument";
constexpr char kIntegerTypeError[] = "Type error in integer function";
constexpr char kCannotAssignSecond[] = "Can't assign to 2nd argument";
constexpr char kRealTypeError[] = "Type error in real function";
constexpr char kTokenSize[] = "Argument of random_token must be between 1 and 1024";
constexpr char kTokenSource[] = "random_token cannot read the system's random source";

constexpr std::int32_t kTokenBytesLimit = 1024;

constexpr int kDefaultBase = 10;

void finish(RequestContext &ctx, int count, StackSlot *args, const Value &result) {
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

bool undefinedOrNull(const Value &v) { return v.type == ValueType::Error || v.type == ValueType::Null; }

// The place an `end` argument names; it must exist and must not be read-only.
Value *endPlace(RequestContext &ctx, StackSlot &slot, const char *refusal) {
  if (!slot.place || (slot.place->flags & kReadOnly)) builtinError(ctx, refusal);
  return slot.place;
}

// How much of a text a number reader took, and what it read.
template <class Number> struct Reading {
  Number value;
  std::size_t consumed;
  bool rest; // bytes follow the number
};

// strtol over the text up to its first NUL, with the result saturated to
// 32 bits as a 32-bit long would be.
Reading<std::int32_t> readInteger(std::string_view text, int base) {
  if (base != 0 && (base < 2 || base > 36)) return {0, 0, !text.empty()};
  std::string copy(text);
  char *end = nullptr;
  errno = 0;
  long n = std::strtol(copy.c_str(), &end, base);
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  std::size_t consumed = static_cast<std::size_t>(end - copy.c_str());
  return {static_cast<std::int32_t>(n), consumed, consumed < copy.size()};
}

Reading<double> readReal(std::string_view text) {
  std::string copy(text);
  char *end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  std::size_t consumed = static_cast<std::size_t>(end - copy.c_str());
  return {d, consumed, consumed < copy.size()};
}

// The common end of integer() and real() on a String: `end` (when given)
// gets the byte count; without it, bytes after the number give Null.
template <class Number>
Value numberResult(RequestContext &ctx, const Reading<Number> &r, Value *end, Value (*make)(Number)) {
  if (end) assignToPlace(ctx, end, integerValue(static_cast<std::int32_t>(r.consumed)));
  if (r.consumed == 0 || (!end && r.rest)) return nullValue();
  return make(r.value);
}

Value integerFromString(RequestContext &ctx, int count, StackSlot *args) {
  Value *end = count > 2 ? endPlace(ctx, args[2], kCannotAssignThird) : nullptr;
  int base = kDefaultBase;
  if (count > 1) {
    if (args[1].value.type != ValueType::Integer) builtinError(ctx, kBaseNotInteger);
    base = args[1].value.integer;
  }
  return numberResult(ctx, readInteger(searchText(args[0].value), base), end, integerValue);
}

Value integerFromReal(double d) {
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) return nullValue();
  return integerValue(static_cast<std::int32_t>(d));
}

// integer(x [, base [, end]]).
void builtinInteger(RequestContext &ctx, int count, StackSlot *args) {
  const Value &x = args[0].value;
  if (count > 1 && x.type != ValueType::String) builtinError(ctx, kSecondOnlyForString);
  Value result;
  switch (x.type) {
  case ValueType::Null: result = nullValue(); break;
  case ValueType::Integer: result = integerValue(x.integer); break;
  case ValueType::Real: result = integerFromReal(x.real); break;
  case ValueType::Boolean: result = integerValue(x.integer ? 1 : 0); break;
  case ValueType::String: result = integerFromString(ctx, count, args); break;
  default: builtinError(ctx, kIntegerTypeError);
  }
  releaseArguments(ctx, count < 2 ? count : 2, args, 0);
  setResult(args, result);
}

// real(x [, end]).
void builtinReal(RequestContext &ctx, int count, StackSlot *args) {
  const Value &x = args[0].value;
  if (count > 1 && x.type != ValueType::String) builtinError(ctx, kSecondOnlyForString);
  Value result;
  switch (x.type) {
  case ValueType::Null: result = nullValue(); break;
  case ValueType::Integer: result = realValue(x.integer); break;
  case ValueType::Real: result = realValue(x.real); break;
  case ValueType::Boolean: result = realValue(x.integer ? 1.0 : 0.0); break;
  case ValueType::String: {
    Value *end = count > 1 ? endPlace(ctx, args[1], kCannotAssignSecond) : nullptr;
    result = numberResult(ctx, readReal(searchText(x)), end, realValue);
    break;
  }
  default: builtinError(ctx, kRealTypeError);
  }
  releaseArguments(ctx, 1, args, 0);
  setResult(args, result);
}

template <ValueType type> void builtinIsType(RequestContext &ctx, int count, StackSlot *args) {
  finish(ctx, count, args, booleanValue(args[0].value.type == type));
}

void builtinIsNull(RequestContext &ctx, int count, StackSlot *args) {
  finish(ctx, count, args, booleanValue(undefinedOrNull(args[0].value)));
}

void builtinIsDecl(RequestContext &ctx, int count, StackSlot *args) {
  finish(ctx, count, args, booleanValue(args[0].value.type != ValueType::Error));
}

bool onlyBlanks(std::string_view text) { return text.find_first_not_of(' ') == std::string_view::npos; }

// Undefined, Null, a String of blanks only (tabs are content), a Tuple
// without fields.
void builtinIsEmpty(RequestContext &ctx, int count, StackSlot *args) {
  const Value &x = args[0].value;
  bool empty = false;
  switch (x.type) {
  case ValueType::Error:
  case ValueType::Null: empty = true; break;
  case ValueType::String: empty = onlyBlanks(searchText(x)); break;
  case ValueType::Tuple: empty = !x.tuple || x.tuple->count == 0; break;
  default: break;
  }
  finish(ctx, count, args, booleanValue(empty));
}

// The truth of a value for an HTML form: Real and Closure are always true.
void builtinHtmlBool(RequestContext &ctx, int count, StackSlot *args) {
  const Value &x = args[0].value;
  bool truth = true;
  switch (x.type) {
  case ValueType::Error:
  case ValueType::Null: truth = false; break;
  case ValueType::Integer:
  case ValueType::Boolean: truth = x.integer != 0; break;
  case ValueType::String: truth = !onlyBlanks(searchText(x)); break;
  case ValueType::Tuple: truth = x.tuple && x.tuple->count > 0; break;
  default: break;
  }
  finish(ctx, count, args, booleanValue(truth));
}

// default(x1, ..., xn): the first that is neither undefined nor Null.
void builtinDefault(RequestContext &ctx, int count, StackSlot *args) {
  int chosen = 0;
  while (chosen < count && undefinedOrNull(args[chosen].value)) ++chosen;
  Value result = nullValue();
  if (chosen < count) {
    result = args[chosen].value;
    result.flags &= ~kReadOnly;
    args[chosen].value = nullValue(); // handed on, not released
  }
  finish(ctx, count, args, result);
}

// Two draws of 15 bits each: the first, plus the second shifted by 16.
void builtinRandom(RequestContext &ctx, int count, StackSlot *args) {
  std::int32_t first = (std::rand() >> 16) & 0x7fff;
  std::int32_t second = (std::rand() >> 16) & 0x7fff;
  setResult(args, integerValue(first + (second << 16)));
}

void builtinSrandom(RequestContext &ctx, int count, StackSlot *args) {
  std::srand(static_cast<unsigned>(argument(ctx, args, 0, ValueType::Integer).integer));
  setResult(args, nullValue());
}

// random_token(bytes): that many bytes from the system's random source as
// lower-case hexadecimal digits, for keys nobody may guess (random's
// generator is seeded and can be predicted from what it gave).
void builtinRandomToken(RequestContext &ctx, int count, StackSlot *args) {
  std::int32_t size = argument(ctx, args, 0, ValueType::Integer).integer;
  if (size < 1 || size > kTokenBytesLimit) builtinError(ctx, kTokenSize);
  std::vector<unsigned char> bytes(size);
  if (!systemRandomBytes(bytes)) builtinError(ctx, kTokenSource);
  setResult(args, newStringResult(ctx, hexText(bytes)));
}

// copy(x), clone(x): x itself when temporary, else its deep copy.
void builtinCopy(RequestContext &ctx, int count, StackSlot *args) {
  Value result = ownCopy(ctx, args[0].value);
  if (needsRelease(result)) result.flags |= kTemporary;
  setResult(args, result);
}

} // namespace

extern const BuiltinEntry kConversionBuiltins[] = {
    {"integer", builtinInteger, 1, 3, "EEL"},
    {"real", builtinReal, 1, 2, "EL"},
    {"isbool", builtinIsType<ValueType::Boolean>, 1, 1, ""},
    {"isinteger", builtinIsType<ValueType::Integer>, 1, 1, ""},
    {"isreal", builtinIsType<ValueType::Real>, 1, 1, ""},
    {"isstring", builtinIsType<ValueType::String>, 1, 1, ""},
    {"istuple", builtinIsType<ValueType::Tuple>, 1, 1, ""},
    {"isnull", builtinIsNull, 1, 1, "F"},
    {"isdecl", builtinIsDecl, 1, 1, "F"},
    {"isempty", builtinIsEmpty, 1, 1, "F"},
    {"htmlbool", builtinHtmlBool, 1, 1, "F"},
    {"default", builtinDefault, 1, 25, "F*"},
    {"random", builtinRandom, 0, 0, ""},
    {"srandom", builtinSrandom, 1, 1, ""},
    {"copy", builtinCopy, 1, 1, ""},
    {"clone", builtinCopy, 1, 1, ""},
    {"", nullptr, 0, 0, nullptr},
};

extern const BuiltinEntry kTokenBuiltins[] = {
    {"random_token", builtinRandomToken, 1, 1, ""},
    {"", nullptr, 0, 0, nullptr},
};
