#include "interp/coerce.h"

#include <charconv>
#include <cstdio>

#include "core/runtime_error.h"

namespace {

bool isNumber(ValueType t) { return t == ValueType::Integer || t == ValueType::Real; }
bool isTextOrNumber(ValueType t) { return t == ValueType::String || isNumber(t); }

// The failure text for source types other than Null, by target; null where
// the target has its own handling.
struct FailureTexts {
  const char *fromNull;
  const char *fromInteger, *fromReal, *fromBoolean, *fromString, *fromTuple, *fromOther;
};

constexpr FailureTexts kIntegerTarget{kNullToInteger, nullptr,        kRealToInteger, kBooleanToInteger,
                                      kStringToInteger, kTupleToInteger, kTypeError};
constexpr FailureTexts kRealTarget{kNullToReal,  nullptr,     nullptr,   kBooleanToReal,
                                   kStringToReal, kTupleToReal, kTypeError};
// Integer, Real and String sources have no text here because coerce returns for them before it
// reaches failFrom.
constexpr FailureTexts kStringTarget{kNullToString, nullptr,        nullptr,   kBooleanToString,
                                     nullptr,       kTupleToString, kTypeError};
constexpr FailureTexts kTupleTarget{kNullToTuple,   kTupleExpected, kTupleExpected, kTupleExpected,
                                    kTupleExpected, nullptr,        kTupleExpected};
constexpr FailureTexts kClosureTarget{kNullToClosure, kTypeError, kTypeError, kTypeError,
                                      kTypeError,     kTypeError, kTypeError};

// A Real source with kIntegerTarget gives kRealToInteger; a Closure source takes the default and
// gives fromOther. An entry left null still produces kTypeError.
[[noreturn]] void failFrom(RequestContext &ctx, const FailureTexts &texts, ValueType source) {
  const char *text = texts.fromOther;
  switch (source) {
  case ValueType::Null: text = texts.fromNull; break;
  case ValueType::Integer: text = texts.fromInteger; break;
  case ValueType::Real: text = texts.fromReal; break;
  case ValueType::Boolean: text = texts.fromBoolean; break;
  case ValueType::String: text = texts.fromString; break;
  case ValueType::Tuple: text = texts.fromTuple; break;
  default: break;
  }
  runtimeError(ctx, text ? text : kTypeError);
}

Value numberText(RequestContext &ctx, const Value &v) {
  char text[512];
  int n = v.type == ValueType::Integer
              ? static_cast<int>(std::to_chars(text, text + sizeof text, v.integer).ptr - text)
              : std::snprintf(text, sizeof text, "%f", v.real);
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) >= sizeof text) n = sizeof text - 1;
  StringRef s = dupString(ctx, text, static_cast<std::uint32_t>(n));
  return stringValue(s.bytes, s.length, kTemporary);
}

// The warning has to come first, since runtimeError does not return.
[[noreturn]] void booleanExpected(RequestContext &ctx, ValueType source) {
  if (source == ValueType::Null) runtimeError(ctx, kNullToBoolean);
  runtimeWarning(ctx, kBooleanExpected);
  runtimeError(ctx, kBooleanHint);
}

} // namespace

// The number test must precede the text test: isTextOrNumber also accepts numbers, so Integer with
// Real would otherwise give String.
ValueType commonType(ValueType left, ValueType right) {
  if (left == right) return left;
  if (isNumber(left) && isNumber(right)) return ValueType::Real;
  if (isTextOrNumber(left) && isTextOrNumber(right)) return ValueType::String;
  return ValueType::Null;
}

// The cases need no break, because each ends in a return or in a call that does not come back. A
// new case must do the same or it falls into the next target.
Value coerce(RequestContext &ctx, const Value &v, ValueType target) {
  switch (target) {
  case ValueType::Null: runtimeError(ctx, kTypeError);
  case ValueType::Integer:
    if (v.type == target) return v;
    failFrom(ctx, kIntegerTarget, v.type);
  case ValueType::Real:
    if (v.type == target) return v;
    if (v.type == ValueType::Integer) return realValue(static_cast<double>(v.integer));
    failFrom(ctx, kRealTarget, v.type);
  case ValueType::Boolean:
    if (v.type == target) return v;
    booleanExpected(ctx, v.type);
  case ValueType::String:
    if (v.type == target) return v;
    if (isNumber(v.type)) return numberText(ctx, v);
    failFrom(ctx, kStringTarget, v.type);
  case ValueType::Tuple:
    if (v.type == target) return v;
    failFrom(ctx, kTupleTarget, v.type);
  case ValueType::Closure:
    if (v.type == target) return v;
    failFrom(ctx, kClosureTarget, v.type);
  default: internalError(ctx, kCoerceBadType, static_cast<int>(target));
  }
}
