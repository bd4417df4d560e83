// Tuple fields: lookup, adding, inserting, removing and growth.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/value.h"
#include "support/request_fixture.h"

namespace {

class Tuples : public ::testing::Test, public RequestFixture {
protected:
  Value holder;
  // A tuple whose fields are named by the given numbers and hold them as Integers.
  Tuple *make(const std::vector<Ident> &idents, std::int32_t capacity) {
    Tuple *t = newTupleValue(context(), holder, capacity);
    for (Ident id : idents) appendField(context(), t, id)->value = integerValue(id);
    return t;
  }
  // "name=value" of each field, in order ("_" for positional fields, "N" for Null).
  static std::string layout(const Tuple *t) {
    std::string out;
    for (int i = 0; i < t->count; ++i) {
      const Field &f = t->fields[i];
      if (i) out += ' ';
      out += f.ident ? std::to_string(f.ident) : "_";
      out += '=';
      out += f.value.type == ValueType::Null ? "N" : std::to_string(f.value.integer);
    }
    return out;
  }
};

TEST_F(Tuples, NewTupleValue) {
  Tuple *t = newTupleValue(context(), holder);
  EXPECT_EQ(holder.type, ValueType::Tuple);
  EXPECT_EQ(holder.flags, 0);
  EXPECT_EQ(holder.tuple, t);
  EXPECT_EQ(t->capacity, 3);
  EXPECT_EQ(t->count, 0);
  EXPECT_EQ(t->refCount, 1u);
  EXPECT_EQ(t->classRef, ctx->values->rootClass);
  auto *cls = reinterpret_cast<ClassHeader *>(0x3000);
  EXPECT_EQ(newTupleValue(context(), holder, 5, cls)->classRef, cls);
}

TEST_F(Tuples, FilledTupleHoldsTheFillInEveryPositionalField) {
  Tuple *t = newFilledTuple(context(), holder, nullptr, 4, 6, errorValue());
  EXPECT_EQ(t->count, 4);
  EXPECT_EQ(t->capacity, 6);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t->fields[i].value.type, ValueType::Error);
    EXPECT_EQ(t->fields[i].ident, 0);
  }
  EXPECT_GE(newFilledTuple(context(), holder, nullptr, 10, 2, nullValue())->capacity, 10);
}

TEST_F(Tuples, LookupByNameAndPosition) {
  Tuple *t = make({4, 7, 4}, 3); // the plain append does not check names
  EXPECT_EQ(findField(t, 4), &t->fields[0]);
  EXPECT_EQ(findField(t, 7), &t->fields[1]);
  EXPECT_EQ(findField(t, 9), nullptr);
  EXPECT_EQ(fieldAt(t, 0), &t->fields[0]);
  EXPECT_EQ(fieldAt(t, 2), &t->fields[2]);
  EXPECT_EQ(fieldAt(t, 3), nullptr);
  EXPECT_EQ(fieldAt(t, -1), nullptr);
}

TEST_F(Tuples, FindOrAddAddsANullFieldOnlyForNewNames) {
  Tuple *t = make({1, 2}, 3);
  EXPECT_EQ(findOrAddField(context(), t, 2), &t->fields[1]);
  Field *added = findOrAddField(context(), t, 9);
  EXPECT_EQ(layout(t), "1=1 2=2 9=N");
  EXPECT_EQ(added, &t->fields[2]);
  EXPECT_EQ(added->value.flags, 0);
}

TEST_F(Tuples, GrowthRules) {
  using Grow = std::function<void(RequestContext &, Tuple *)>;
  struct Case {
    const char *what;
    std::int32_t capacity;
    Grow grow;
    std::int32_t grownCapacity;
  } cases[] = {
      {"append", 3, [](RequestContext &c, Tuple *t) { appendField(c, t, 50); }, 9},
      {"find-or-add", 3, [](RequestContext &c, Tuple *t) { findOrAddField(c, t, 50); }, 9},
      {"append from 0", 0, [](RequestContext &c, Tuple *t) { appendField(c, t, 50); }, 3},
      {"insert before", 4, [](RequestContext &c, Tuple *t) { insertFieldBefore(c, t, &t->fields[0]); }, 8},
      {"insert after", 4, [](RequestContext &c, Tuple *t) { insertFieldAfter(c, t, &t->fields[3]); }, 8},
      {"insert into 0", 0, [](RequestContext &c, Tuple *t) { insertFieldBefore(c, t, nullptr); }, 3},
  };
  // A tuple that is the pool's newest allocation grows where it lies; once
  // something else was allocated its fields move.
  for (bool newest : {true, false}) {
    for (const Case &c : cases) {
      std::vector<Ident> idents;
      for (Ident i = 1; i <= c.capacity; ++i) idents.push_back(i);
      if (newest) poolAlloc(context(), kChunkUnit); // a chunk of its own, with as much room behind
      Tuple *t = make(idents, c.capacity);
      ASSERT_EQ(t->count, t->capacity) << c.what;
      Field *oldFields = t->fields;
      if (!newest) poolAlloc(context(), 8);
      c.grow(context(), t);
      EXPECT_EQ(t->capacity, c.grownCapacity) << c.what;
      EXPECT_EQ(t->count, c.capacity + 1) << c.what;
      EXPECT_EQ(t->fields == oldFields, newest) << c.what;
      std::string kept; // the old fields, in order
      for (std::int32_t i = 0; i < t->count; ++i)
        if (t->fields[i].value.type == ValueType::Integer) kept += std::to_string(t->fields[i].value.integer);
      EXPECT_EQ(kept, std::string("1234").substr(0, c.capacity)) << c.what;
    }
  }
}

TEST_F(Tuples, APlaceFoundBeforeAMoveNoLongerHoldsTheValue) {
  Value v;
  Tuple *t = newTupleValue(context(), v, 1);
  Tuple *inner = newTupleValue(context(), appendField(context(), t, 0)->value);
  Value *stale = &t->fields[0].value;
  poolAlloc(context(), 8); // the growth moves the fields
  appendField(context(), t, 0);
  ASSERT_NE(&t->fields[0].value, stale);
  releaseValue(context(), *stale); // what an assignment through the old place does
  EXPECT_EQ(t->fields[0].value.tuple, inner);
  EXPECT_EQ(inner->refCount, 1u);

  // Removing the first field moves the second down, out of the last slot.
  Tuple *second = newTupleValue(context(), t->fields[1].value);
  stale = &t->fields[1].value;
  removeFields(context(), t, &t->fields[0], 1);
  releaseValue(context(), *stale);
  EXPECT_EQ(t->fields[0].value.tuple, second);
  EXPECT_EQ(second->refCount, 1u);
}

TEST_F(Tuples, ALargeArrayGetsRoomToGrowInto) {
  Value v;
  Tuple *t = newTupleValue(context(), v, 0);
  setCount(context(), t, 2000, 2000); // 48000 bytes: past the first chunk
  poolAlloc(context(), 8);            // so the next growth must move them
  setCount(context(), t, 3000, 3000);
  Field *moved = t->fields;
  EXPECT_EQ(moved[1999].value.type, ValueType::Null);
  setCount(context(), t, 5000, 5000); // within the room: no copy
  EXPECT_EQ(t->fields, moved);
  setCount(context(), t, 7000, 7000); // past it
  EXPECT_NE(t->fields, moved);
  EXPECT_EQ(t->count, 7000);
}

TEST_F(Tuples, RoomToGrowIntoIsLeftOnlyWhereTheLimitCoversIt) {
  Value w;
  Tuple *u = newTupleValue(context(), w, 0);
  setCount(context(), u, 1000, 1000);
  poolAlloc(context(), 8);
  setPoolLimit(context(), 120 * 1024);
  setCount(context(), u, 3000, 3000); // a chunk for 72000 bytes fits the limit, one for twice that would not
  EXPECT_EQ(u->capacity, 3000);
}

TEST_F(Tuples, InsertPlacesAPositionalNullField) {
  Tuple *t = make({1, 2, 3}, 10);
  Field *f = insertFieldBefore(context(), t, findField(t, 2));
  EXPECT_EQ(f, &t->fields[1]);
  EXPECT_EQ(layout(t), "1=1 _=N 2=2 3=3");
  insertFieldAfter(context(), t, findField(t, 3));
  EXPECT_EQ(layout(t), "1=1 _=N 2=2 3=3 _=N");
  insertFieldAfter(context(), t, findField(t, 1));
  EXPECT_EQ(layout(t), "1=1 _=N _=N 2=2 3=3 _=N");
}

TEST_F(Tuples, RemovingReleasesAndClosesTheGap) {
  Tuple *t = make({1, 2, 3, 4, 5}, 5);
  Value inner;
  Tuple *shared = newTupleValue(context(), inner);
  t->fields[1].value = shareValue(context(), inner);
  ASSERT_EQ(shared->refCount, 2u);

  removeField(context(), t, 2);
  EXPECT_EQ(shared->refCount, 1u);
  EXPECT_EQ(layout(t), "1=1 3=3 4=4 5=5");
  removeField(context(), t, 42); // no such field
  EXPECT_EQ(t->count, 4);
  removeFields(context(), t, findField(t, 3), 2);
  EXPECT_EQ(layout(t), "1=1 5=5");
  removeFields(context(), t, findField(t, 5), 10); // fewer remain: up to the end
  EXPECT_EQ(layout(t), "1=1");
  removeFields(context(), t, findField(t, 1), 0);
  EXPECT_EQ(layout(t), "1=1");
}

TEST_F(Tuples, SetCountGrowsWithTheGivenCapacity) {
  Tuple *t = make({1, 2}, 3);
  setCount(context(), t, 3, 100);
  EXPECT_EQ(t->capacity, 3); // fits: no reallocation
  setCount(context(), t, 5, 12);
  EXPECT_EQ(t->capacity, 12);
  EXPECT_EQ(t->count, 5);
  EXPECT_EQ(layout(t), "1=1 2=2 _=N _=N _=N");
  setCount(context(), t, 20, 4); // a capacity below the count still makes room
  EXPECT_GE(t->capacity, 20);
}

} // namespace
