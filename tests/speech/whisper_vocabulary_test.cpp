/*
 * Checks Vocabulary on short token lists built in memory. encode spells raw bytes the way
 * vocabulary entries do, and make puts the special tokens after the given text, so text tokens get
 * ids from 0 and the specials follow. On such lists the tests check decoding to UTF-8, the ids
 * worked out from token positions, and the error for a missing special token.
 */
#include <gtest/gtest.h>

#include "speech/speech_test_support.h"
#include "speech/whisper.h"

using tarnwick::speech::ModelError;
using tarnwick::test::speech::byte_char;
using tarnwick::speech::Vocabulary;

namespace {

std::string encode(const std::string& bytes) {
  std::string s;
  // The unsigned type matters: where char is signed, byte 0xFF would arrive as -1.
  for (unsigned char b : bytes) s += byte_char(b);
  return s;
}

// Order sets the ids: after n text tokens, entry i becomes id n + i. <|endoftext|> must stay
// first, since a test below leaves it out by skipping one element.
const std::vector<std::string> SPECIALS = {"<|endoftext|>",  "<|startoftranscript|>", "<|en|>",
                                           "<|translate|>",  "<|transcribe|>",        "<|startoflm|>",
                                           "<|startofprev|>", "<|nocaptions|>",       "<|notimestamps|>",
                                           "<|0.00|>",       "<|0.02|>"};

Vocabulary make(std::vector<std::string> text) {
  text.insert(text.end(), SPECIALS.begin(), SPECIALS.end());
  return Vocabulary(text, "vocabulary.txt");
}

}  // namespace

TEST(Vocabulary, DecodesByteLevelTokensToText) {
  const std::string japanese = "\xE6\x97\xA5";  // 日
  // The literal is split before "e" because the hex escape would otherwise take it as another
  // digit.
  const Vocabulary v = make({encode(" hello"), encode(" stra\xC3\x9F" "e"), encode(japanese.substr(0, 1)),
                             encode(japanese.substr(1)), encode("\xFF"), encode("\xC0\x80"),
                             encode("\xED\xA0\x80"), encode("\n")});
  // Token bytes are joined before UTF-8 is checked, which is why {2, 3} gives a whole character. A
  // cut-off character becomes one U+FFFD, while in the invalid sequences each byte gets its own:
  // two for C0 80, three for ED A0 80.
  const std::vector<std::pair<std::vector<int32_t>, std::string>> cases = {
      {{0}, " hello"},
      {{0, 1}, " hello stra\xC3\x9F" "e"},
      {{2, 3}, japanese},                          // a character split over two tokens
      {{2}, "\xEF\xBF\xBD"},                       // half a character
      {{2, 0}, "\xEF\xBF\xBD hello"},              // ... followed by more text
      {{4}, "\xEF\xBF\xBD"},                       // 0xFF is never UTF-8
      {{5}, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong NUL
      {{6}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {{7}, "\n"},
      {{0, v.ids().eot, v.ids().sot, v.ids().timestamp_begin, 1}, " hello stra\xC3\x9F" "e"},  // specials skipped
  };
  for (const auto& [ids, text] : cases) EXPECT_EQ(v.decode(ids), text);
  EXPECT_EQ(v.token_bytes(1), " stra\xC3\x9F" "e");
  EXPECT_EQ(v.token_bytes(v.ids().sot), "");
  EXPECT_EQ(v.token(v.ids().sot), "<|startoftranscript|>");
  EXPECT_THROW(v.token(v.size()), std::out_of_range);
  EXPECT_THROW(v.token(-1), std::out_of_range);
}

TEST(Vocabulary, DerivesTokenIdsFromTheLayout) {
  // Two text tokens shift the specials by 2: <|endoftext|> is 0 + 2, and <|notimestamps|>, at
  // index 8, is 10.
  const Vocabulary v = make({"a", "b"});
  EXPECT_EQ(v.ids().eot, 2);
  EXPECT_EQ(v.ids().sot, 3);
  EXPECT_EQ(v.ids().translate, 5);
  EXPECT_EQ(v.ids().no_speech, 9);  // <|nocaptions|> in older vocabularies
  EXPECT_EQ(v.ids().no_timestamps, 10);
  EXPECT_EQ(v.ids().timestamp_begin, 11);
  EXPECT_EQ(v.ids().timestamp_end, 12);
  EXPECT_EQ(v.languages(), (std::vector<std::pair<std::string, int>>{{"en", 4}}));
  EXPECT_FALSE(v.multilingual());  // no empty token, far below 51865 entries
  EXPECT_TRUE(make({"a", ""}).multilingual());
  EXPECT_EQ(v.find("b"), 1);
  EXPECT_FALSE(v.find("zzz").has_value());
}

TEST(Vocabulary, AppendsEndOfTextAndRequiresTheOtherSpecials) {
  std::vector<std::string> tokens = {"a"};
  tokens.insert(tokens.end(), SPECIALS.begin() + 1, SPECIALS.end());
  const Vocabulary v(tokens, "vocabulary.txt");
  // The list has 11 entries without <|endoftext|>, so the token is added as id 11 and the size
  // grows to 12.
  EXPECT_EQ(v.ids().eot, v.size() - 1);
  try {
    Vocabulary({"a", "<|endoftext|>"}, "vocabulary.json");
    FAIL() << "expected ModelError";
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "vocabulary.json: the vocabulary has no <|startoftranscript|> token");
  }
}
