// Strings, sharing, copying and releasing values.
#include <gtest/gtest.h>

#include <string>

#include "core/pool.h"
#include "core/value.h"
#include "support/tuple_builders.h"

namespace {

class Values : public ::testing::Test, public RequestFixture {
protected:
  Value str(const char *text, std::uint8_t flags = 0) { return textValue(context(), text, flags); }
  static std::string text(const Value &v) { return std::string(v.bytes ? v.bytes : "", v.length); }
  // A tuple {name: "x", inner: {n: 1}} held by `holder`.
  Tuple *nested(Value &holder) {
    Tuple *outer = newTupleValue(context(), holder);
    appendField(context(), outer, 1)->value = str("x");
    Field *inner = appendField(context(), outer, 2);
    Tuple *t = newTupleValue(context(), inner->value);
    appendField(context(), t, 3)->value = integerValue(1);
    return outer;
  }
};

TEST(ValueLayout, SixteenBytesWithTypeAndFlagsAfterThePayload) {
  EXPECT_EQ(sizeof(Value), 16u);
  EXPECT_EQ(offsetof(Value, length), 8u);
  EXPECT_EQ(offsetof(Value, type), 12u);
  EXPECT_EQ(offsetof(Value, flags), 13u);
  EXPECT_EQ(sizeof(Field), 24u);
}

TEST(ValueLayout, TypeNames) {
  const char *names[] = {"Error", "Null", "Integer", "Real", "Boolean", "String", "Tuple"};
  for (int code = 0; code < 7; ++code) EXPECT_STREQ(typeName(static_cast<ValueType>(code)), names[code]);
  EXPECT_EQ(typeName(ValueType::Closure), nullptr);
  EXPECT_EQ(typeName(static_cast<ValueType>(200)), nullptr);
}

TEST(ValueLayout, OnlyReferenceKindsNeedRelease) {
  for (int code = 0; code < kValueTypeCount; ++code)
    EXPECT_EQ(needsRelease(makeValue(static_cast<ValueType>(code))), code >= 5) << code;
}

TEST(Strings, CompareString) {
  static char empty[] = "";
  struct Case {
    const char *a, *b;
    int expected;
  } cases[] = {
      {nullptr, nullptr, 0}, {nullptr, empty, -1}, {empty, nullptr, 1}, {empty, "", 0},
      {"a", "b", -1},        {"b", "a", 1},        {"abc", "abc", 0},   {"ab", "abc", -1},
      {"\x80", "a", 1}, // bytes compare unsigned
      {"a\0x", "a\0y", 0}, // up to the NUL only
  };
  for (const Case &c : cases)
    EXPECT_EQ(compareString(c.a, c.b), c.expected) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
}

TEST(Strings, ConcatLengthIsCappedBelow2To31) {
  struct Case {
    std::uint32_t n1, n2, length;
  } cases[] = {
      {0, 0, 0},
      {3, 4, 7},
      {0x7ffffffe, 1, 0x7fffffff},
      {0x7fffffff, 1, 0x7fffffff},          // total 2^31: exactly 0x7fffffff
      {0x40000000, 0x40000000, 0x7fffffff}, // total 2^31
      {0x7fffffff, 0x7fffffff, 0x7fffffff},
      {1, 0xffffffff, 0x7fffffff},
  };
  for (const Case &c : cases) EXPECT_EQ(concatLength(c.n1, c.n2), c.length) << c.n1 << " + " << c.n2;
}

TEST_F(Values, ConcatAndDup) {
  StringRef s = concatString(context(), "ab", 2, "cde", 3);
  EXPECT_EQ(s.length, 5u);
  EXPECT_STREQ(s.bytes, "abcde");
  StringRef alone = concatString(context(), nullptr, 0, "x", 1);
  EXPECT_STREQ(alone.bytes, "x");
  StringRef d = dupString(context(), "a\0b", 3);
  EXPECT_EQ(std::string(d.bytes, 4), std::string("a\0b\0", 4));
}

TEST_F(Values, EmptyStringsNullAndNonNull) {
  StringRef none = emptyString();
  StringRef text = newEmptyText(context());
  EXPECT_EQ(none.bytes, nullptr);
  ASSERT_NE(text.bytes, nullptr);
  EXPECT_EQ(text.bytes[0], '\0');
  EXPECT_EQ(text.length, 0u);
  EXPECT_EQ(compareString(none.bytes, text.bytes), -1);
  StringRef fromNull = dupString(context(), nullptr, 5);
  EXPECT_EQ(fromNull.bytes, nullptr);
  EXPECT_EQ(fromNull.length, 0u);
}

TEST_F(Values, ReleasingAStringEmptiesIt) {
  Value v = str("abc");
  releaseValue(context(), v);
  EXPECT_EQ(v.type, ValueType::String);
  EXPECT_EQ(v.bytes, nullptr);
  EXPECT_EQ(v.length, 0u);
}

TEST_F(Values, SharedTupleIsClearedByItsLastHolderOnly) {
  Value first;
  Tuple *t = nested(first);
  Tuple *inner = t->fields[1].value.tuple;
  Value second = shareValue(context(), first);
  EXPECT_EQ(second.tuple, t);
  EXPECT_EQ(t->refCount, 2u);

  releaseValue(context(), first);
  EXPECT_EQ(t->refCount, 1u);
  EXPECT_EQ(text(t->fields[0].value), "x");
  EXPECT_EQ(t->fields[1].value.type, ValueType::Tuple);

  // The last release gives both records (of one size) back, the inner one
  // first: the next new tuples take them, the one given back last first.
  ASSERT_EQ(t->capacity, inner->capacity);
  std::int32_t capacity = t->capacity;
  releaseValue(context(), second);
  EXPECT_EQ(newTuple(context(), capacity), t);
  EXPECT_EQ(newTuple(context(), capacity), inner);
}

TEST_F(Values, AGrownTupleGivesBackItsRecordAndItsFields) {
  Value v;
  Tuple *t = newTupleValue(context(), v, 1);
  for (int i = 0; i < 4; ++i) appendField(context(), t, 0)->value = str("s");
  Field *fields = t->fields;
  std::int32_t capacity = t->capacity;
  releaseValue(context(), v);
  EXPECT_EQ(newTuple(context(), 1), t);
  EXPECT_EQ(poolTake(context(), sizeof(Field) * capacity), fields);
}

TEST_F(Values, ShareCopiesStringsAndClearsFlags) {
  Value s = str("abc", kTemporary | kReadOnly);
  Value shared = shareValue(context(), s);
  EXPECT_NE(shared.bytes, s.bytes);
  EXPECT_EQ(text(shared), "abc");
  EXPECT_EQ(shared.flags, 0);

  Value t;
  newTupleValue(context(), t);
  t.flags = kReadOnly;
  Value st = shareValue(context(), t);
  EXPECT_EQ(st.tuple, t.tuple);
  EXPECT_EQ(st.flags, 0);

  Value i = integerValue(7);
  i.flags = kTemporary;
  EXPECT_EQ(shareValue(context(), i).integer, 7);
  EXPECT_EQ(shareValue(context(), i).flags, 0);
}

TEST_F(Values, DeepCopyIsIndependentOfTheSource) {
  Value source;
  Tuple *t = nested(source);
  t->classRef = reinterpret_cast<ClassHeader *>(0x1000);
  source.flags = kReadOnly | kTemporary;
  Value copy = copyValue(context(), source);

  ASSERT_EQ(copy.type, ValueType::Tuple);
  Tuple *c = copy.tuple;
  EXPECT_NE(c, t);
  EXPECT_EQ(c->count, 2);
  EXPECT_EQ(c->capacity, 2 + 5);
  EXPECT_EQ(c->refCount, 1u);
  EXPECT_EQ(c->classRef, t->classRef);
  EXPECT_EQ(copy.flags, kTemporary); // readOnly cleared, the rest kept
  EXPECT_EQ(c->fields[0].ident, 1);
  EXPECT_EQ(c->fields[1].ident, 2);
  EXPECT_NE(c->fields[0].value.bytes, t->fields[0].value.bytes);

  Tuple *innerCopy = c->fields[1].value.tuple;
  Tuple *inner = t->fields[1].value.tuple;
  EXPECT_NE(innerCopy, inner);
  innerCopy->fields[0].value = integerValue(99);
  appendField(context(), innerCopy, 4);
  EXPECT_EQ(inner->fields[0].value.integer, 1);
  EXPECT_EQ(inner->count, 1);
}

TEST_F(Values, CopyTupleLevelSharesTheFields) {
  Value source;
  Tuple *t = nested(source);
  Tuple *inner = t->fields[1].value.tuple;
  Value copy = copyTupleLevel(context(), source);
  EXPECT_NE(copy.tuple, t);
  EXPECT_EQ(copy.tuple->fields[1].value.tuple, inner);
  EXPECT_EQ(inner->refCount, 2u);
  EXPECT_NE(copy.tuple->fields[0].value.bytes, t->fields[0].value.bytes); // strings are never shared
}

TEST_F(Values, CopyOfAClosureCopiesItsEnvironmentWithTheRootClass) {
  Value env;
  Tuple *e = newTupleValue(context(), env);
  e->classRef = reinterpret_cast<ClassHeader *>(0x2000);
  appendField(context(), e, 5)->value = integerValue(3);
  Value closure = closureValue(e, 42);
  Value copy = copyValue(context(), closure);
  EXPECT_EQ(copy.type, ValueType::Closure);
  EXPECT_EQ(copy.codeRef, 42u);
  EXPECT_NE(copy.tuple, e);
  EXPECT_EQ(copy.tuple->classRef, ctx->values->rootClass);
  EXPECT_EQ(copy.tuple->fields[0].value.integer, 3);
}

TEST_F(Values, OwnCopyKeepsTemporariesAndCopiesStoredValues) {
  Value temporary = str("abc", kTemporary);
  Value kept = ownCopy(context(), temporary);
  EXPECT_EQ(kept.bytes, temporary.bytes);

  Value stored = str("abc");
  Value copied = ownCopy(context(), stored);
  EXPECT_NE(copied.bytes, stored.bytes);
  EXPECT_EQ(text(copied), "abc");
}

TEST_F(Values, CopyingATupleThatHoldsItselfEndsTheRequest) {
  Value v;
  Tuple *t = newTupleValue(context(), v);
  appendField(context(), t, 1)->value = shareValue(context(), v);
  EXPECT_THROW(copyValue(context(), v), RequestAborted);
  EXPECT_NE(errorLog().find("Memory limit exeeded"), std::string::npos);
}

TEST_F(Values, DeepNestingIsCopiedAndReleasedOrEndsCleanly) {
  // A chain of nested tuples deeper than any machine stack could recurse.
  Value chain = nullValue();
  for (int i = 0; i < 200000; ++i) {
    Value outer;
    Tuple *t = newTupleValue(context(), outer, 1);
    appendField(context(), t, 0)->value = chain;
    chain = outer;
  }
  EXPECT_THROW(copyValue(context(), chain), RequestAborted);
}

} // namespace
