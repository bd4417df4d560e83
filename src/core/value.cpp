// Strings, reference counting, sharing and copying of values.
#include <algorithm>
#include <cstring>

#include "core/pool.h"
#include "core/value.h"

namespace {

constexpr const char *kTypeNames[] = {"Error", "Null", "Integer", "Real", "Boolean", "String", "Tuple"};

void releaseTuple(RequestContext &ctx, Tuple *t) {
  if (!t || t->refCount == 0) return; // already released by its last holder
  if (--t->refCount > 0) return;
  checkStackDepth(ctx);
  for (std::int32_t i = 0; i < t->count; ++i) {
    Value &field = t->fields[i].value;
    if (needsRelease(field)) releaseValue(ctx, field);
  }
  giveBackTuple(ctx, t);
}

// A new tuple of capacity count + 5 and the same class, whose fields are
// made from the old ones by `copy`, in order and under their names.
template <class CopyField> Tuple *copyTuple(RequestContext &ctx, const Tuple *old, ClassHeader *classRef, CopyField copy) {
  checkStackDepth(ctx);
  Tuple *t = newTuple(ctx, old->count + 5);
  t->classRef = classRef;
  for (std::int32_t i = 0; i < old->count; ++i) {
    const Field &from = old->fields[i];
    Value copied = copy(ctx, from.value);
    appendField(ctx, t, from.ident)->value = copied;
  }
  return t;
}

template <class CopyField> Value copyWith(RequestContext &ctx, const Value &v, CopyField copyField) {
  Value result = v;
  switch (v.type) {
  case ValueType::String: {
    StringRef s = dupString(ctx, v.bytes, v.length);
    result.bytes = s.bytes;
    result.length = s.length;
    break;
  }
  case ValueType::Tuple:
    if (v.tuple) result.tuple = copyTuple(ctx, v.tuple, v.tuple->classRef, copyField);
    break;
  case ValueType::Closure:
    if (v.tuple) result.tuple = copyTuple(ctx, v.tuple, ctx.values ? ctx.values->rootClass : nullptr, copyField);
    break;
  default:
    break;
  }
  result.flags &= ~kReadOnly;
  return result;
}

} // namespace

const char *typeName(ValueType type) {
  auto code = static_cast<std::size_t>(type);
  return code < std::size(kTypeNames) ? kTypeNames[code] : nullptr;
}

void createValueState(RequestContext &ctx) {
  ctx.values = poolNew<ValueState>(ctx);
  ctx.values->rootClass = nullptr;
  ctx.values->currentPosition = nullptr;
  for (GrowableText &g : ctx.values->growable) g = {};
  ctx.values->nextGrowable = 0;
}

void releaseValueState(RequestContext &ctx) { ctx.values = nullptr; }

StringRef newEmptyText(RequestContext &ctx) {
  char *text = static_cast<char *>(poolAlloc(ctx, 1));
  text[0] = '\0';
  return {text, 0};
}

StringRef dupString(RequestContext &ctx, const char *p, std::uint32_t n) {
  // A null pointer with a length would be a string nobody can read.
  if (!p) return emptyString();
  char *copy = static_cast<char *>(poolAlloc(ctx, std::size_t{n} + 1));
  std::memcpy(copy, p, n);
  copy[n] = '\0';
  return {copy, n};
}

std::uint32_t concatLength(std::uint32_t n1, std::uint32_t n2) {
  std::uint64_t total = std::uint64_t{n1} + n2;
  return total > kMaxStringLength ? kMaxStringLength : static_cast<std::uint32_t>(total);
}

StringRef concatString(RequestContext &ctx, const char *p1, std::uint32_t n1, const char *p2, std::uint32_t n2) {
  if (n1 > kMaxStringLength) n1 = kMaxStringLength;
  std::uint32_t length = concatLength(n1, n2);
  n2 = length - n1;
  char *bytes = static_cast<char *>(poolAlloc(ctx, std::size_t{length} + 1));
  if (n1) std::memcpy(bytes, p1, n1);
  if (n2) std::memcpy(bytes + n1, p2, n2);
  bytes[length] = '\0';
  return {bytes, length};
}

StringRef appendString(RequestContext &ctx, char *p1, std::uint32_t n1, const char *p2, std::uint32_t n2) {
  if (n1 > kMaxStringLength) n1 = kMaxStringLength;
  std::uint32_t length = concatLength(n1, n2);
  n2 = length - n1;
  ValueState &values = *ctx.values;
  GrowableText *slot = nullptr;
  for (GrowableText &g : values.growable)
    if (p1 && g.bytes == p1 && g.length == n1) slot = &g;
  if (slot && std::size_t{length} < slot->capacity) {
    if (n2) std::memmove(p1 + n1, p2, n2);
    p1[length] = '\0';
    slot->length = length;
    return {p1, length};
  }
  if (!slot) {
    slot = &values.growable[values.nextGrowable];
    values.nextGrowable = (values.nextGrowable + 1) % kGrowableTexts;
  }
  // Twice the room needed: the copies of a string built by appends add up
  // to at most twice its final length.
  std::uint64_t capacity = std::max<std::uint64_t>(2 * (std::uint64_t{length} + 1), 32);
  if (capacity > std::uint64_t{kMaxStringLength} + 1) capacity = std::uint64_t{kMaxStringLength} + 1;
  char *bytes = static_cast<char *>(poolAlloc(ctx, capacity));
  if (n1) std::memcpy(bytes, p1, n1);
  if (n2) std::memcpy(bytes + n1, p2, n2);
  bytes[length] = '\0';
  *slot = {bytes, length, static_cast<std::uint32_t>(capacity)};
  return {bytes, length};
}

int compareString(const char *p1, const char *p2) {
  if (!p1) return p2 ? -1 : 0;
  if (!p2) return 1;
  int c = std::strcmp(p1, p2); // strcmp compares as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void releaseValue(RequestContext &ctx, Value &v) {
  switch (v.type) {
  case ValueType::String: setEmpty(v); break;
  case ValueType::Tuple:
  case ValueType::Closure: releaseTuple(ctx, v.tuple); break;
  default: break;
  }
}

Value shareHeldValue(RequestContext &ctx, const Value &v) {
  Value result = v;
  if (v.type == ValueType::String) {
    StringRef s = dupString(ctx, v.bytes, v.length);
    result.bytes = s.bytes;
    result.length = s.length;
  } else if ((v.type == ValueType::Tuple || v.type == ValueType::Closure) && v.tuple) {
    ++v.tuple->refCount;
  }
  result.flags = 0;
  return result;
}

Value copyValue(RequestContext &ctx, const Value &v) { return copyWith(ctx, v, copyValue); }

Value copyTupleLevel(RequestContext &ctx, const Value &v) { return copyWith(ctx, v, shareValue); }

Value ownCopy(RequestContext &ctx, const Value &v) { return isTemporary(v) ? v : copyValue(ctx, v); }
