// Fields and elements of tuples and strings, places and assignment.
#include <gtest/gtest.h>

#include <string>

#include "eval_outcome.h"
#include "interp/elements.h"
#include "support/tuple_builders.h"

namespace {

// A tuple {name: "n", 10, 20} held by `holder`.
Tuple *sample(RequestContext &ctx, Value &holder) {
  Tuple *t = newTupleValue(ctx, holder);
  addField(ctx, t, "name", text("n"));
  addField(ctx, t, nullptr, integerValue(10));
  addField(ctx, t, nullptr, integerValue(20));
  return t;
}

// The sample has to be built inside the lambda, because outcome creates the request whose context
// it needs. It goes into a local copy, so a table row's aggregate is a mere placeholder when
// useSample is set.
std::string readOf(const Value &aggregateOrTuple, const Value &index, bool useSample) {
  return outcome([&](RequestContext &ctx) {
    Value aggregate = aggregateOrTuple;
    if (useSample) sample(ctx, aggregate);
    return readElement(ctx, aggregate, index).value;
  });
}

// For "abc" the valid positions are 0 to 2, so 3 is the first past the end, and -1 does not count
// back from it. A string's element is marked temporary, a tuple's element is not. A Real index is
// refused even when it is whole.
TEST(ReadElement, StringsAndTuplesByPositionAndName) {
  struct Case {
    Value aggregate;
    bool sampleTuple;
    Value index;
    const char *expected;
  } cases[] = {
      {text("abc"), false, integerValue(1), "String \"b\" temporary"},
      {text("abc"), false, integerValue(0), "String \"a\" temporary"},
      {text("abc"), false, integerValue(3), "error: Index out of bounds"},
      {text("abc"), false, integerValue(-1), "error: Index out of bounds"},
      {stringValue(nullptr, 0), false, integerValue(0), "error: Index out of bounds"},
      {text("abc"), false, text("x"), "error: Index must be of type Integer"},
      {nullValue(), true, integerValue(0), "String \"n\""},
      {nullValue(), true, integerValue(2), "Integer 20"},
      {nullValue(), true, integerValue(3), "error: Index out of bounds"},
      {nullValue(), true, integerValue(-1), "error: Index out of bounds"},
      {nullValue(), true, text("name"), "String \"n\""},
      {nullValue(), true, text("NAME"), "String \"n\""},
      // A missing name reads as Null, without an error.
      {nullValue(), true, text("missing"), "Null"},
      {nullValue(), true, realValue(1), "error: Index must be of type Integer"},
      {nullValue(), true, nullValue(), "error: Index must be of type Integer"},
      {integerValue(5), false, integerValue(0), "error: The expression before the [] must lead to a tuple or a string"},
      {nullValue(), false, integerValue(0), "error: The expression before the [] must lead to a tuple or a string"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(readOf(c.aggregate, c.index, c.sampleTuple), c.expected)
        << describe(c.aggregate) << "[" << describe(c.index) << "]";
}

// Besides the value, the result carries the address of the field inside the tuple. For a missing
// name that pointer is null, so a caller has to check it before use.
TEST(ReadElement, TupleElementsKeepTheirField) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  Value holder;
  Tuple *t = sample(ctx, holder);
  EXPECT_EQ(readElement(ctx, holder, integerValue(1)).field, &t->fields[1]);
  EXPECT_EQ(readElement(ctx, holder, text("name")).field, &t->fields[0]);
  EXPECT_EQ(readElement(ctx, holder, text("missing")).field, nullptr);
  EXPECT_EQ(t->count, 3); // reading a missing name adds nothing
}

// A missing name is a fatal error here, whereas readElement turns it into Null. The holder starts
// as Integer 1, so leaving out the sample tests a value that is no tuple.
TEST(ReadField, ByNameOnTuplesOnly) {
  auto read = [](const char *name, bool onTuple) {
    return outcome([=](RequestContext &ctx) {
      Value holder = integerValue(1);
      if (onTuple) sample(ctx, holder);
      return readField(ctx, holder, internIdent(ctx, name))->value;
    });
  };
  EXPECT_EQ(read("name", true), "String \"n\"");
  EXPECT_EQ(read("Name", true), "String \"n\"");
  EXPECT_EQ(read("missing", true), "error: Undefined tuple field : missing");
  EXPECT_EQ(read("name", false), "error: The expression before the . must lead to a tuple.");
}

TEST(Places, FieldsAreFoundOrAddedAndPositionsMustExist) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  Value holder;
  Tuple *t = sample(ctx, holder);
  EXPECT_EQ(placeField(ctx, holder, internIdent(ctx, "name")), &t->fields[0]);
  Field *added = placeField(ctx, holder, internIdent(ctx, "extra"));
  EXPECT_EQ(t->count, 4);
  EXPECT_EQ(describe(added->value), "Null");
  EXPECT_EQ(placeElement(ctx, holder, integerValue(2)), &t->fields[2]);
  EXPECT_EQ(placeElement(ctx, holder, text("extra")), &t->fields[3]);
  // Asking for a place by an unknown name appends a field, taking the count from 4 to 5 although
  // nothing is assigned.
  placeElement(ctx, holder, text("other"));
  EXPECT_EQ(t->count, 5);

  auto fails = [](Value aggregate, bool onTuple, Value index) {
    return outcome([=](RequestContext &ctx) {
      Value a = aggregate;
      if (onTuple) sample(ctx, a);
      placeElement(ctx, a, index);
      return nullValue();
    });
  };
  EXPECT_EQ(fails(nullValue(), true, integerValue(3)), "error: Index out of bounds");
  EXPECT_EQ(fails(nullValue(), true, booleanValue(true)), "error: Index must be of type Integer");
  EXPECT_EQ(fails(integerValue(1), false, integerValue(0)),
            "error: The expression before the [] must lead to a tuple or a string");
  // For strings the bounds check comes first: 5 lies outside "abc" and is reported as such, while
  // 1 is a valid position and fails because a character of a string is no place.
  EXPECT_EQ(fails(text("abc"), false, integerValue(5)), "error: Index out of bounds");
  EXPECT_EQ(fails(text("abc"), false, integerValue(1)), "error: Wrong left hand side of assignment.");
  EXPECT_EQ(outcome([](RequestContext &ctx) {
              placeField(ctx, integerValue(1), internIdent(ctx, "x"));
              return nullValue();
            }),
            "error: Tuple type expected");
}

// Googletest builds a new object of this class for each test, so the request and its values do not
// carry over between them.
class Assignment : public ::testing::Test, public RequestFixture {};

TEST_F(Assignment, TemporaryValuesMoveOthersAreShared) {
  RequestContext &ctx = context();
  Value place = nullValue();
  StringRef fresh = dupString(ctx, "new", 3);
  // The temporary flag lets the place take over the bytes without a copy, hence the equal pointers
  // below. The flag itself does not travel into the place.
  Value stored = assignToPlace(ctx, &place, stringValue(fresh.bytes, fresh.length, kTemporary));
  EXPECT_EQ(place.bytes, fresh.bytes);
  EXPECT_EQ(describe(place), "String \"new\"");
  EXPECT_EQ(describe(stored), "String \"new\"");

  // These are the same bytes without the flag, so the place must get its own copy. They are also
  // what the place holds at this moment, so the text has to survive the replacement.
  Value kept = stringValue(fresh.bytes, fresh.length);
  assignToPlace(ctx, &place, kept);
  EXPECT_NE(place.bytes, fresh.bytes); // strings are copied
  EXPECT_EQ(describe(place), "String \"new\"");

  // b = a; b.x = 1: the tuple is shared, so a.x is 1 too.
  Value a, b = nullValue();
  Tuple *t = newTupleValue(ctx, a);
  // A new tuple starts with a count of 1 for its holder; sharing it with b makes that 2.
  assignToPlace(ctx, &b, a);
  EXPECT_EQ(b.tuple, t);
  EXPECT_EQ(t->refCount, 2u);
  Ident x = internIdent(ctx, "x");
  assignToPlace(ctx, &placeField(ctx, b, x)->value, integerValue(1));
  EXPECT_EQ(describe(readField(ctx, a, x)->value), "Integer 1");
}

TEST_F(Assignment, OldValueIsReleased) {
  RequestContext &ctx = context();
  Value place;
  Tuple *old = newTupleValue(ctx, place);
  addField(ctx, old, nullptr, integerValue(5));
  std::int32_t capacity = old->capacity;
  assignToPlace(ctx, &place, integerValue(1));
  EXPECT_EQ(describe(place), "Integer 1");
  EXPECT_EQ(newTuple(ctx, capacity), old); // its memory was given back
}

TEST(AssignmentFailures, ReadOnlyPlaceKeepsItsValue) {
  RequestFixture request;
  RequestContext &ctx = request.context();
  Value place;
  Tuple *old = newTupleValue(ctx, place);
  place.flags = kReadOnly;
  // The exception is caught here and not by outcome, because the place and the count must be
  // examined in the same request afterwards. The refusal has to come before the old value is
  // released, so the count stays 1.
  EXPECT_THROW(assignToPlace(ctx, &place, integerValue(1)), RequestAborted);
  EXPECT_EQ(loggedError(request.errorLog()), "Assignment to read only field/variable");
  EXPECT_EQ(place.tuple, old);
  EXPECT_EQ(old->refCount, 1u);

  EXPECT_EQ(outcome([](RequestContext &c) { return assignToPlace(c, nullptr, integerValue(1)); }),
            "error: Wrong left hand side of assignment.");
}

} // namespace
