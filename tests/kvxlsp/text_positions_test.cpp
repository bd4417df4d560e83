// The language server's positions: UTF-16 code units on the protocol's side,
// bytes on the compiler's; and file URIs.
#include <gtest/gtest.h>

#include "kvxlsp/text_positions.h"

namespace {

TEST(Utf16Positions, EachCharacterCountsItsCodeUnits) {
  struct Case {
    const char *line;
    std::size_t bytes;
    int units;
  } cases[] = {
      {"plain", 5, 5},
      {"\xc3\xa9t\xc3\xa9", 5, 3},                // é t é: two bytes each, one unit
      {"\xe2\x82\xac!", 4, 2},                    // €: three bytes, one unit
      {"\xf0\x9f\x98\x80x", 5, 3},                // an emoji outside the BMP: a surrogate pair
      {"\xff\xfeok", 4, 4},                       // bytes that begin no sequence: one unit each
      {"\xe2\x82", 2, 2},                         // a sequence cut by the line's end
      {"\xf0\x9f\x98\x80", 2, 2},                 // counting stops inside a sequence
      {"ab", 10, 2},                              // past the end: the whole line
  };
  for (const Case &c : cases) EXPECT_EQ(utf16Length(c.line, c.bytes), c.units) << c.line;
}

TEST(Utf16Positions, ByteOffsetsOfCharactersRoundTrip) {
  std::string_view line = "a\xc3\xa9\xf0\x9f\x98\x80z";
  int expectedBytes[] = {0, 1, 3, 7, 7, 8, 8};
  for (int character = 0; character < 7; ++character)
    EXPECT_EQ(byteOffsetOfUtf16(line, character), static_cast<std::size_t>(expectedBytes[character]))
        << character;
  // Inside the surrogate pair: the end of the character.
  EXPECT_EQ(byteOffsetOfUtf16(line, 3), 7u);
}

TEST(Utf16Positions, LineTableConvertsCompilerPositions) {
  LineTable lines("first\r\n\xc3\xa9x <? y>\n\nlast");
  EXPECT_EQ(lines.lineCount(), 4u);
  EXPECT_EQ(lines.line(0), "first"); // the CR is no character of the line
  EXPECT_EQ(lines.line(3), "last");
  EXPECT_EQ(lines.line(9), "");
  // Line 2, byte column 5 (the <): é is two bytes but one unit.
  EXPECT_EQ(lines.fromByteColumn(2, 5), (TextPosition{1, 3}));
  EXPECT_EQ(lines.fromByteColumn(1, 99), (TextPosition{0, 5}));
  EXPECT_EQ(lines.fromByteColumn(0, 0), (TextPosition{0, 0}));
  EXPECT_EQ(lines.offsetOf({1, 3}), 11u);
  EXPECT_EQ(lines.offsetOf({1, 99}), 16u); // clamped to the line, before its LF
  EXPECT_EQ(lines.offsetOf({99, 0}), 22u); // past the last line: the end
}

TEST(FileUris, PathsAreEncodedAndDecoded) {
  EXPECT_EQ(uriFromPath("/srv/my site/ü.kvx"), "file:///srv/my%20site/%C3%BC.kvx");
  EXPECT_EQ(pathFromUri("file:///srv/my%20site/%C3%BC.kvx"), "/srv/my site/\xc3\xbc.kvx");
  EXPECT_EQ(pathFromUri("file://localhost/a/b.kvx"), "/a/b.kvx");
  EXPECT_EQ(pathFromUri("file:///a/100%"), "/a/100%"); // a lone % stays
  EXPECT_EQ(pathFromUri("untitled:Untitled-1"), std::nullopt);
  EXPECT_EQ(pathFromUri("file://otherhost/a.kvx"), std::nullopt);
}

} // namespace
