// Tuple records and their field operations.
//
// Growth: adding a named field to a full tuple grows it to 2 x capacity + 3;
// inserting at a position grows it to 2 x capacity (3 from capacity 0). The
// fields move to a new pool array (or grow where they lie when they end the
// pool's newest allocation); the old one holds Null and stays unused until
// the tuple is released, since a field found before the growth may still be
// used.
#include <algorithm>
#include <cstring>

#include "core/pool.h"
#include "core/value.h"

namespace {

constexpr std::int64_t kMaxCapacity = 0x7fffffff;
constexpr std::size_t kRoomyFields = 16384; // field arrays this big are given room to grow

void clearField(Field &f, Ident ident) {
  f.value = nullValue();
  f.ident = ident;
  std::memset(f.spare, 0, sizeof f.spare);
}

Field *allocFields(RequestContext &ctx, std::int64_t capacity) {
  return static_cast<Field *>(poolTake(ctx, sizeof(Field) * static_cast<std::size_t>(capacity)));
}

// Grows the fields where they lie when they end the pool's newest
// allocation (a record's own fields grow with the record).
bool growInPlace(RequestContext &ctx, Tuple *t, std::int64_t capacity) {
  std::size_t bytes = sizeof(Field) * static_cast<std::size_t>(capacity);
  if (t->fields != reinterpret_cast<Field *>(t + 1)) return poolExtend(ctx, t->fields, bytes);
  if (!poolExtend(ctx, t, sizeof(Tuple) + bytes)) return false;
  t->ownSlots = static_cast<std::uint32_t>(capacity);
  return true;
}

void growTo(RequestContext &ctx, Tuple *t, std::int64_t capacity) {
  capacity = std::min(capacity, kMaxCapacity);
  if (!growInPlace(ctx, t, capacity)) {
    // A large array gets room to grow into as much again, so that a tuple
    // grown step by step (ArAppend adds 1000 fields at a time) is not
    // copied at every step.
    std::size_t bytes = sizeof(Field) * static_cast<std::size_t>(capacity);
    Field *fields = bytes < kRoomyFields ? allocFields(ctx, capacity)
                                         : static_cast<Field *>(poolAllocWithRoom(ctx, bytes, bytes));
    if (t->count > 0) std::memcpy(fields, t->fields, sizeof(Field) * t->count);
    // The values moved: the old slots keep none of them, so a place found
    // before the growth no longer releases what the tuple holds.
    for (std::int32_t i = 0; i < t->count; ++i) t->fields[i].value = nullValue();
    t->fields = fields;
  }
  t->capacity = static_cast<std::int32_t>(capacity);
}

std::int32_t indexOf(const Tuple *t, const Field *field) {
  if (!field || field < t->fields || field >= t->fields + t->count) return t->count;
  return static_cast<std::int32_t>(field - t->fields);
}

Field *insertAt(RequestContext &ctx, Tuple *t, std::int32_t index) {
  if (t->count == t->capacity) growTo(ctx, t, t->capacity == 0 ? 3 : 2 * std::int64_t{t->capacity});
  Field *at = t->fields + index;
  std::memmove(at + 1, at, sizeof(Field) * (t->count - index));
  ++t->count;
  clearField(*at, 0);
  return at;
}

} // namespace

Tuple *newTuple(RequestContext &ctx, std::int32_t capacity) {
  if (capacity < 0) capacity = 0;
  auto *t = static_cast<Tuple *>(poolTake(ctx, sizeof(Tuple) + sizeof(Field) * std::size_t(capacity)));
  t->capacity = capacity;
  t->count = 0;
  t->refCount = 1;
  t->ownSlots = static_cast<std::uint32_t>(capacity);
  t->classRef = ctx.values ? ctx.values->rootClass : nullptr;
  t->fields = reinterpret_cast<Field *>(t + 1);
  return t;
}

void giveBackTuple(RequestContext &ctx, Tuple *t) {
  if (t->fields != reinterpret_cast<Field *>(t + 1))
    poolGive(ctx, t->fields, sizeof(Field) * static_cast<std::size_t>(t->capacity));
  poolGive(ctx, t, sizeof(Tuple) + sizeof(Field) * std::size_t{t->ownSlots});
}

Tuple *newTupleValue(RequestContext &ctx, Value &target, std::int32_t capacity, ClassHeader *classRef) {
  Tuple *t = newTuple(ctx, capacity);
  if (classRef) t->classRef = classRef;
  target = tupleValue(t);
  return t;
}

Tuple *newFilledTuple(RequestContext &ctx, Value &target, ClassHeader *classRef, std::int32_t n,
                      std::int32_t capacity, const Value &fill) {
  if (n < 0) n = 0;
  Tuple *t = newTupleValue(ctx, target, std::max(n, capacity), classRef);
  for (std::int32_t i = 0; i < n; ++i) {
    clearField(t->fields[i], 0);
    t->fields[i].value = fill;
  }
  t->count = n;
  return t;
}

Field *appendField(RequestContext &ctx, Tuple *t, Ident ident) {
  if (t->count == t->capacity) growTo(ctx, t, 2 * std::int64_t{t->capacity} + 3);
  Field *f = t->fields + t->count++;
  clearField(*f, ident);
  return f;
}

Field *findOrAddField(RequestContext &ctx, Tuple *t, Ident ident) {
  if (Field *f = findField(t, ident)) return f;
  return appendField(ctx, t, ident);
}

Field *insertFieldBefore(RequestContext &ctx, Tuple *t, const Field *field) {
  return insertAt(ctx, t, indexOf(t, field));
}

Field *insertFieldAfter(RequestContext &ctx, Tuple *t, const Field *field) {
  std::int32_t index = indexOf(t, field);
  return insertAt(ctx, t, index < t->count ? index + 1 : index);
}

void removeFields(RequestContext &ctx, Tuple *t, const Field *field, std::int32_t n) {
  std::int32_t from = indexOf(t, field);
  if (n <= 0 || from >= t->count) return;
  n = std::min(n, t->count - from);
  for (std::int32_t i = from; i < from + n; ++i) releaseValue(ctx, t->fields[i].value);
  std::memmove(t->fields + from, t->fields + from + n, sizeof(Field) * (t->count - from - n));
  t->count -= n;
  // The slots left behind keep none of the values that moved down.
  for (std::int32_t i = t->count; i < t->count + n; ++i) t->fields[i].value = nullValue();
}

void removeField(RequestContext &ctx, Tuple *t, Ident ident) {
  if (Field *f = findField(t, ident)) removeFields(ctx, t, f, 1);
}

void setCount(RequestContext &ctx, Tuple *t, std::int32_t count, std::int32_t capacity) {
  if (count < 0) count = 0;
  if (count > t->capacity) growTo(ctx, t, std::max(count, capacity));
  for (std::int32_t i = t->count; i < count; ++i) clearField(t->fields[i], 0);
  t->count = count;
}
