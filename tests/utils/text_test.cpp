#include "app/utils/text.h"

#include <gtest/gtest.h>

using namespace tarnwick;

TEST(Text, StripRemovesUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  word\t\n", "word"},
      {"\u00a0\u3000word\u2009", "word"},  // no-break, ideographic and thin spaces
      {"in side", "in side"},
      {"", ""},
      {" \r\n\v\f\x1c", ""},
      {"\xc2\xa0", ""},                  // U+00A0 as its two bytes
      {"\x85word", "\x85word"},          // a stray continuation byte is not U+0085
      {"\xe2\x80word", "\xe2\x80word"},  // a cut-off sequence stays as it is
      {"é ", "é"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_whitespace(in), want) << in;
}

TEST(Text, CharacterLengthsFollowUtf8) {
  const std::string s = "aé€😀\xff";
  EXPECT_EQ(utf8_char_length(s, 0), 1u);
  EXPECT_EQ(utf8_char_length(s, 1), 2u);
  EXPECT_EQ(utf8_char_length(s, 3), 3u);
  EXPECT_EQ(utf8_char_length(s, 6), 4u);
  EXPECT_EQ(utf8_char_length(s, 10), 1u);
  EXPECT_EQ(utf8_char_length("\xe2\x82", 0), 1u);  // truncated at the end of the text
}

TEST(Text, FixedPointIsCorrectlyRounded) {
  EXPECT_EQ(format_fixed(12.5, 3), "12.500");
  EXPECT_EQ(format_fixed(12.3456, 3), "12.346");
  EXPECT_EQ(format_fixed(20.0 - 12.3456, 3), "7.654");
  EXPECT_EQ(format_fixed(0.0, 3), "0.000");
  EXPECT_EQ(format_fixed(1.0625, 3), "1.062");  // an exact binary tie goes to even
  EXPECT_EQ(format_fixed(2.0005, 3), "2.001");  // just above the tie in binary
  EXPECT_EQ(format_fixed(1e20, 3), "100000000000000000000.000");
}
