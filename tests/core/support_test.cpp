// Growable arrays, token sets and the source-file table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/dynarray.h"
#include "core/pool.h"
#include "core/positions.h"
#include "core/sets.h"
#include "support/request_fixture.h"

namespace {

class Support : public ::testing::Test, public RequestFixture {};

TEST(DynArrayRounding, ElementSizes) {
  struct Case {
    std::size_t size, rounded;
  } cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {6, 8}, {7, 8}, {8, 8}, {9, 16}, {12, 16}, {16, 16}, {24, 24}, {25, 32}};
  for (const Case &c : cases) EXPECT_EQ(roundedElementSize(c.size), c.rounded) << c.size;
}

TEST(DynArrayRounding, CountsMakeWholeWords) {
  struct Case {
    std::size_t count, size, rounded;
  } cases[] = {
      {5, 1, 8}, {8, 1, 8}, {0, 1, 0}, {1, 1, 4}, // size 1: a multiple of 4
      {5, 2, 6}, {6, 2, 6}, {1, 2, 2},            // size 2: even
      {5, 4, 5}, {5, 8, 5}, {7, 16, 7},           // whole words already
  };
  for (const Case &c : cases)
    EXPECT_EQ(roundedElementCount(c.count, roundedElementSize(c.size)), c.rounded) << c.count << " x " << c.size;
}

TEST_F(Support, MakeArrayRoundsTheCountItGives) {
  std::uint8_t *bytes = nullptr;
  std::size_t count = 5;
  MakeArray(context(), bytes, count);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(count, 8u);
  EXPECT_TRUE(blockIntact(bytes));
}

TEST_F(Support, ExtendArrayDoublesAndKeepsTheContents) {
  std::uint16_t *a = nullptr;
  std::size_t count = 3;
  MakeArray(context(), a, count);
  ASSERT_EQ(count, 4u);
  for (std::uint16_t i = 0; i < 4; ++i) a[i] = 100 + i;
  std::uint16_t *old = a;
  ExtendArray(context(), a, count);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(count, 8u);
  for (std::uint16_t i = 0; i < 4; ++i) EXPECT_EQ(a[i], 100 + i);
  EXPECT_FALSE(blockIntact(old)); // the old block went back
  EXPECT_TRUE(blockIntact(a));
  FreeArray(context(), a, count);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(Support, ExtendingAnEmptyArrayMakesRoom) {
  std::uint64_t *a = nullptr;
  std::size_t count = 0;
  MakeArray(context(), a, count);
  ExtendArray(context(), a, count);
  ASSERT_NE(a, nullptr);
  EXPECT_GE(count, 1u);
  a[0] = 1;
}

TEST_F(Support, ArraysTooLargeForMemoryFailWithTheirTexts) {
  std::uint64_t *a = nullptr;
  std::size_t count = std::size_t{1} << 40;
  testing::internal::CaptureStderr();
  MakeArray(context(), a, count);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "MakeArray: out of memory\n");
  EXPECT_EQ(a, nullptr);

  count = std::size_t{1} << 28; // doubling passes the largest block
  a = static_cast<std::uint64_t *>(allocBlock(context(), 8));
  testing::internal::CaptureStderr();
  ExtendArray(context(), a, count);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ExtendArray: out of memory\n");
  EXPECT_EQ(a, nullptr);
}

TEST_F(Support, TokenSets) {
  TokenSet set;
  makeSet(context(), set);
  EXPECT_TRUE(isEmptySet(set));
  for (unsigned e : {103u, 0u, 31u, 32u, 64u}) includeElement(set, e);
  includeElement(set, 104); // beyond max: not held
  EXPECT_FALSE(isEmptySet(set));
  EXPECT_TRUE(hasElement(set, 31));
  EXPECT_TRUE(hasElement(set, 103));
  EXPECT_FALSE(hasElement(set, 104));
  EXPECT_FALSE(hasElement(set, 1000));
  std::string order;
  for (int e; (e = extractElement(set)) >= 0;) order += std::to_string(e) + " ";
  EXPECT_EQ(order, "0 31 32 64 103 ");
  EXPECT_TRUE(isEmptySet(set));
  EXPECT_EQ(extractElement(set), -1);
  includeElement(set, 7);
  makeEmptySet(set);
  EXPECT_FALSE(hasElement(set, 7));
}

TEST_F(Support, SourceFilesAreNumberedOncePerName) {
  EXPECT_EQ(registerSource(context(), "/site/a.kvx", nullptr), 1);
  EXPECT_EQ(registerSource(context(), "/site/inc.kvx", "inc.kvx"), 2);
  EXPECT_EQ(registerSource(context(), kDynamicTextName, nullptr, SourceKind::DynamicText), 3);
  EXPECT_EQ(registerSource(context(), "/site/a.kvx", "a.kvx"), 1);
  const SourceFile *inc = sourceFile(context(), 2);
  ASSERT_NE(inc, nullptr);
  EXPECT_STREQ(inc->includeName, "inc.kvx");
  EXPECT_EQ(inc->kind, SourceKind::File);
  EXPECT_EQ(inc->modTime, 0);
  EXPECT_EQ(sourceFile(context(), 3)->kind, SourceKind::DynamicText);
  EXPECT_EQ(static_cast<char>(SourceKind::DynamicText), 'D');
  EXPECT_STREQ(sourceFileName(context(), 3), "** DYNAMIC TEXT **");
  EXPECT_STREQ(sourceFileName(context(), 0), "");
  EXPECT_EQ(sourceFile(context(), 4), nullptr);
}

TEST_F(Support, SourceFileTableGrowsPastTwenty) {
  for (int i = 1; i <= 50; ++i)
    ASSERT_EQ(registerSource(context(), ("/f" + std::to_string(i)).c_str(), nullptr), i);
  for (int i = 1; i <= 50; ++i) ASSERT_EQ(sourceFileName(context(), i), "/f" + std::to_string(i));
  resetSourceFiles(context());
  EXPECT_EQ(registerSource(context(), "/f30", nullptr), 1);
}

TEST(Positions, NoPosition) {
  EXPECT_FALSE(hasPosition(kNoPosition));
  EXPECT_FALSE(hasPosition(Position{0, 0, 3}));
  EXPECT_TRUE(hasPosition(Position{0, 1, 0}));
  EXPECT_TRUE(hasPosition(Position{1, 0, 0}));
  EXPECT_EQ((Position{1, 2, 3}), (Position{1, 2, 3}));
  EXPECT_NE((Position{1, 2, 3}), (Position{1, 2, 4}));
}

} // namespace
