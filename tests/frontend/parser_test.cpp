#include <gtest/gtest.h>

#include "support/parse_fixture.h"

namespace {

class Parser : public ::testing::Test, public ParseFixture {};

TEST_F(Parser, Smoke) {
  EXPECT_EQ(parse("a<? x + 1>b"), "");
  EXPECT_EQ(messages(), "");
  EXPECT_EQ(parse("<if a + 1>x</if>"), "");
  EXPECT_EQ(messages(), "");
}

} // namespace
