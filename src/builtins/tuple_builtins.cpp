// Arrays and tuples as a whole: array, resize, ArAppend, ArConcat,
// ArSearch, TuAssign, TuMerge, TuProject, TuSlice and TuFieldSort.
//
// Functions that change a tuple change the shared record, so every holder
// sees the change, and give the tuple itself as their result. Values go into
// fields as an assignment puts them (a temporary one moves in, any other is
// shared); values taken from another tuple are copied.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "builtins/arguments.h"
#include "builtins/families.h"
#include "core/idents.h"
#include "core/pool.h"

namespace {

constexpr char kArraySizeOutOfRange[] = "Array size out of range";
constexpr char kResizeFirstNotTuple[] = "First argument of resize must be a Tuple";
constexpr char kResizeSecondNotInteger[] = "Second argument of resize must be an Integer";
constexpr char kResizeThirdNotInteger[] = "Third argument of resize must be an Integer";

constexpr std::int64_t kMaxFields = 0x7fffffff;
constexpr std::int64_t kDefaultSpare = 5;     // array and resize: capacity n + 5 unless given
constexpr std::int64_t kDoublingLimit = 2000; // ArAppend and ArConcat stop doubling here

std::int32_t fieldCount(std::int64_t n) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, kMaxFields)); }

// A value as a field gets it from an assignment.
Value storedForm(RequestContext &ctx, const Value &v) {
  if (!isTemporary(v)) return shareValue(ctx, v);
  Value moved = v;
  moved.flags &= ~kTemporary;
  return moved;
}

// Replaces a field's value with a copy of `from`, releasing the old one.
void overwriteWithCopy(RequestContext &ctx, Field &field, const Value &from) {
  Value copy = copyValue(ctx, from);
  copy.flags = 0;
  Value old = field.value;
  field.value = copy;
  if (needsRelease(old)) releaseValue(ctx, old);
}

// Appends a field of that name holding a copy of `from`.
void appendCopy(RequestContext &ctx, Tuple *t, Ident ident, const Value &from) {
  Value copy = copyValue(ctx, from);
  copy.flags = 0;
  appendField(ctx, t, ident)->value = copy;
}

// Makes room for `newCount` fields, the new ones Null and unnamed.
void growCount(RequestContext &ctx, Tuple *t, std::int64_t newCount, std::int64_t capacity) {
  if (newCount > kMaxFields) memoryLimitExceeded(ctx);
  setCount(ctx, t, fieldCount(newCount), fieldCount(std::max(capacity, newCount)));
}

// The tuple argument of the functions that give their first argument back.
void giveTupleBack(RequestContext &ctx, int count, StackSlot *args) {
  releaseArguments(ctx, count, args, 1);
  setResult(args, args[0].value);
}

// array(n [, capacity]): n unnamed Null fields; a negative n gives none.
void builtinArray(RequestContext &ctx, int count, StackSlot *args) {
  std::int64_t n = argument(ctx, args, 0, ValueType::Integer).integer;
  std::int64_t capacity = count > 1 ? argument(ctx, args, 1, ValueType::Integer).integer : n + kDefaultSpare;
  std::int64_t size = std::max(n, capacity);
  if (size < 1) builtinError(ctx, kArraySizeOutOfRange);
  Value result;
  newFilledTuple(ctx, result, nullptr, fieldCount(n), fieldCount(size), nullValue());
  result.flags = kTemporary;
  setResult(args, result);
}

// resize(t, n [, capacity]): t gets n fields; new ones are Null.
void builtinResize(RequestContext &ctx, int count, StackSlot *args) {
  const Value &t = args[0].value;
  if (t.type != ValueType::Tuple || !t.tuple) builtinError(ctx, kResizeFirstNotTuple);
  if (args[1].value.type != ValueType::Integer) builtinError(ctx, kResizeSecondNotInteger);
  if (count > 2 && args[2].value.type != ValueType::Integer) builtinError(ctx, kResizeThirdNotInteger);
  std::int64_t n = std::max(0, args[1].value.integer);
  std::int64_t capacity = count > 2 ? args[2].value.integer : n + kDefaultSpare;
  setCount(ctx, t.tuple, fieldCount(n), fieldCount(std::max(capacity, n)));
  releaseArguments(ctx, count, args, 0);
  setResult(args, nullValue());
}

// ArAppend(t, v1, ..., vn): the values as unnamed fields at the end.
void builtinArAppend(RequestContext &ctx, int count, StackSlot *args) {
  Tuple *t = argument(ctx, args, 0, ValueType::Tuple).tuple;
  std::int64_t oldCount = t->count, newCount = oldCount + (count - 1);
  if (newCount > t->capacity) {
    std::int64_t capacity = 2 * newCount <= kDoublingLimit ? 2 * newCount : oldCount + 1000;
    growCount(ctx, t, newCount, capacity);
  } else {
    setCount(ctx, t, fieldCount(newCount), t->capacity);
  }
  for (int i = 1; i < count; ++i) t->fields[oldCount + i - 1].value = storedForm(ctx, args[i].value);
  setResult(args, args[0].value);
}

// ArConcat(t, a1, ..., an): a Tuple's fields one by one (names dropped),
// any other value as one field.
void builtinArConcat(RequestContext &ctx, int count, StackSlot *args) {
  Tuple *t = argument(ctx, args, 0, ValueType::Tuple).tuple;
  std::int32_t adds[256];
  std::int64_t oldCount = t->count, newCount = oldCount;
  for (int i = 1; i < count; ++i) {
    const Value &a = args[i].value;
    adds[i] = a.type == ValueType::Tuple && a.tuple ? a.tuple->count : 1;
    newCount += adds[i];
  }
  if (newCount > t->capacity) growCount(ctx, t, newCount, 2 * newCount > kDoublingLimit ? newCount : 2 * newCount);
  else setCount(ctx, t, fieldCount(newCount), t->capacity);
  Field *to = t->fields + oldCount;
  for (int i = 1; i < count; ++i) {
    const Value &a = args[i].value;
    if (a.type != ValueType::Tuple || !a.tuple) {
      (to++)->value = storedForm(ctx, a);
      continue;
    }
    // t may be among its own arguments: its fields are read by position.
    for (std::int32_t k = 0; k < adds[i]; ++k) (to++)->value = shareValue(ctx, a.tuple->fields[k].value);
    releaseArgument(ctx, args[i]);
  }
  setResult(args, args[0].value);
}

bool sameForSearch(const Value &a, const Value &b) {
  if (a.type != b.type) return false;
  switch (a.type) {
  case ValueType::Null: return true;
  case ValueType::Integer:
  case ValueType::Boolean: return a.integer == b.integer;
  case ValueType::Real: return a.real == b.real;
  case ValueType::String: return bytesOf(a) == bytesOf(b);
  case ValueType::Tuple: return a.tuple == b.tuple;
  default: return false;
  }
}

// ArSearch(t, x [, start]): the first position from start on holding x.
void builtinArSearch(RequestContext &ctx, int count, StackSlot *args) {
  const Tuple *t = argument(ctx, args, 0, ValueType::Tuple).tuple;
  std::int32_t start = std::max(0, integerArgument(ctx, count, args, 2, 0));
  Value result = nullValue();
  for (std::int32_t i = start; i < t->count; ++i)
    if (sameForSearch(t->fields[i].value, args[1].value)) {
      result = integerValue(i);
      break;
    }
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

// The tuples of TuAssign, TuMerge and TuProject: t, and s or none for Null.
struct TuplePair {
  Tuple *t;
  Tuple *s;
};
TuplePair tuplePair(RequestContext &ctx, StackSlot *args) {
  Tuple *t = argument(ctx, args, 0, ValueType::Tuple).tuple;
  const Value &s = argumentOrNull(ctx, args, 1, ValueType::Tuple);
  return {t, s.type == ValueType::Tuple ? s.tuple : nullptr};
}

// TuAssign(t, s): each named field of s overwrites t's field of that name;
// the others are appended. s may be t itself: fields are read by position.
void builtinTuAssign(RequestContext &ctx, int count, StackSlot *args) {
  TuplePair p = tuplePair(ctx, args);
  std::int32_t n = p.s ? p.s->count : 0;
  for (std::int32_t i = 0; i < n; ++i) {
    Ident ident = p.s->fields[i].ident;
    Field *same = ident != kNoIdent ? findField(p.t, ident) : nullptr;
    if (same) overwriteWithCopy(ctx, *same, p.s->fields[i].value);
    else appendCopy(ctx, p.t, ident, p.s->fields[i].value);
  }
  giveTupleBack(ctx, count, args);
}

// TuMerge(t, s): the fields of s whose name t lacks are appended (all
// unnamed fields count as one name).
void builtinTuMerge(RequestContext &ctx, int count, StackSlot *args) {
  TuplePair p = tuplePair(ctx, args);
  std::int32_t n = p.s ? p.s->count : 0;
  for (std::int32_t i = 0; i < n; ++i) {
    Ident ident = p.s->fields[i].ident;
    if (!findField(p.t, ident)) appendCopy(ctx, p.t, ident, p.s->fields[i].value);
  }
  giveTupleBack(ctx, count, args);
}

// TuProject(t, s): each field of t takes the value of the first field of s
// with its name.
void builtinTuProject(RequestContext &ctx, int count, StackSlot *args) {
  TuplePair p = tuplePair(ctx, args);
  for (std::int32_t i = 0; p.s && i < p.t->count; ++i)
    if (const Field *from = findField(p.s, p.t->fields[i].ident)) {
      if (from != &p.t->fields[i]) overwriteWithCopy(ctx, p.t->fields[i], from->value);
    }
  giveTupleBack(ctx, count, args);
}

// TuSlice(t, from [, to]): a new tuple of t's class with copies of the
// fields from..to-1, both clamped into t.
void builtinTuSlice(RequestContext &ctx, int count, StackSlot *args) {
  const Tuple *t = argument(ctx, args, 0, ValueType::Tuple).tuple;
  std::int32_t from = argument(ctx, args, 1, ValueType::Integer).integer;
  std::int32_t to = std::clamp(integerArgument(ctx, count, args, 2, t->count), 0, t->count);
  from = std::min(std::max(from, 0), to);
  Value result;
  Tuple *slice = newTupleValue(ctx, result, to - from + 5, t->classRef);
  for (std::int32_t i = from; i < to; ++i) appendCopy(ctx, slice, t->fields[i].ident, t->fields[i].value);
  result.flags = kTemporary;
  releaseArguments(ctx, count, args, 0);
  setResult(args, result);
}

// Field names compared with ASCII letters folded to lower case; unnamed
// fields have the empty name.
bool nameBefore(std::string_view a, std::string_view b) {
  auto fold = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u;
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return fold(x) < fold(y); });
}

// TuFieldSort(t): t's fields in place, sorted by name.
void builtinTuFieldSort(RequestContext &ctx, int count, StackSlot *args) {
  Tuple *t = argument(ctx, args, 0, ValueType::Tuple).tuple;
  auto name = [&](const Field &f) {
    const char *text = identText(ctx, f.ident);
    return text ? std::string_view(text, identLength(ctx, f.ident)) : std::string_view();
  };
  std::stable_sort(t->fields, t->fields + t->count,
                   [&](const Field &a, const Field &b) { return nameBefore(name(a), name(b)); });
  setResult(args, args[0].value);
}

} // namespace

extern const BuiltinEntry kTupleBuiltins[] = {
    {"array", builtinArray, 1, 2, ""},
    {"resize", builtinResize, 2, 3, ""},
    {"ArAppend", builtinArAppend, 2, 20000, ""},
    {"ArConcat", builtinArConcat, 2, 99, ""},
    {"ArSearch", builtinArSearch, 2, 3, ""},
    {"TuAssign", builtinTuAssign, 2, 2, ""},
    {"TuFieldSort", builtinTuFieldSort, 1, 1, ""},
    {"TuSlice", builtinTuSlice, 2, 3, ""},
    {"TuMerge", builtinTuMerge, 2, 2, ""},
    {"TuProject", builtinTuProject, 2, 2, ""},
    {"", nullptr, 0, 0, nullptr},
};
