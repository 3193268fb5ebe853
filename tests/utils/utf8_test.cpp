#include "app/utils/utf8.h"

#include <gtest/gtest.h>

using namespace tarnwick;

TEST(Utf8, StripRemovesUnicodeWhiteSpaceOnly) {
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

TEST(Utf8, CharacterLengthsFollowUtf8) {
  const std::string s = "aé€😀\xff";
  EXPECT_EQ(utf8_char_length(s, 0), 1u);
  EXPECT_EQ(utf8_char_length(s, 1), 2u);
  EXPECT_EQ(utf8_char_length(s, 3), 3u);
  EXPECT_EQ(utf8_char_length(s, 6), 4u);
  EXPECT_EQ(utf8_char_length(s, 10), 1u);
  EXPECT_EQ(utf8_char_length("\xe2\x82", 0), 1u);  // truncated at the end of the text
}

// The one place that decides what a malformed byte is: overlong forms, surrogates, code points
// past U+10FFFF and cut-off sequences are all refused, one byte at a time.
TEST(Utf8, SequencesAreCheckedStrictlyAndRepairedByteByByte) {
  struct Case {
    std::string text;
    size_t length;      // utf8_sequence_length at 0
    char32_t decoded;   // utf8_next_code_point at 0
    std::string valid;  // valid_utf8
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a", 1, U'a', "a"},
      {"é", 2, U'\u00E9', "é"},
      {"€", 3, U'\u20AC', "€"},
      {"😀", 4, U'\U0001F600', "😀"},
      {"\xC0\x80", 0, 0xC0, fffd + fffd},                   // overlong NUL
      {"\xE0\x80\x80", 0, 0xE0, fffd + fffd + fffd},        // overlong three-byte form
      {"\xED\xA0\x80", 0, 0xED, fffd + fffd + fffd},        // a surrogate
      {"\xF4\x90\x80\x80", 0, 0xF4, fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xE2\x82", 0, 0xE2, fffd},  // cut short: one maximal subpart, one replacement
      {"\x85" "b", 0, 0x85, fffd + "b"},                    // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length) << c.text;
    EXPECT_EQ(utf8_char_length(c.text, 0), c.length == 0 ? 1u : c.length) << c.text;
    size_t pos = 0;
    EXPECT_EQ(utf8_next_code_point(c.text, pos), c.decoded) << c.text;
    EXPECT_EQ(pos, c.length == 0 ? 1u : c.length) << c.text;
    EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
  }
}

// How much of an ill-formed sequence one U+FFFD stands for: a prefix cut short is one, a byte
// that cannot continue what its lead announced starts afresh.
TEST(Utf8, ReplacementCoversOneMaximalSubpart) {
  const std::pair<std::string, size_t> cases[] = {
      {"a", 1},
      {"\xE2\x82\xAC", 3},                     // well-formed: its own length
      {"\xE2\x82", 2},                         // cut short at the end
      {"\xE2\x82" "b", 2},                     // cut short by an ASCII byte
      {"\xF0\x9F\x8E", 3},                     // four-byte form missing its last byte
      {"\xF0\x9F\xE2\x82\xAC", 2},             // cut short by the next lead
      {"\xC0\xAF", 1},                         // C0 never starts a sequence
      {"\xC1\xBF", 1},
      {"\xE0\x80\x80", 1},                     // overlong: E0 needs A0-BF next
      {"\xED\xA0\x80", 1},                     // surrogate: ED needs 80-9F next
      {"\xF4\x90\x80\x80", 1},                 // past U+10FFFF
      {"\xF5\x80", 1},
      {"\xFF", 1},
      {"\x85", 1},                             // stray continuation byte
  };
  for (const auto& [text, length] : cases) EXPECT_EQ(utf8_replaced_length(text, 0), length) << text;
}
