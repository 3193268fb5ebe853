// The caption words a trimmed clip keeps when its words had been edited.
#include "app/pipeline/caption_words.h"

#include <gtest/gtest.h>

using namespace tarnwick;

TEST(CaptionWordsAfterTrim, EditedWordsInsideStayAndTheTranscriptFillsWhatTheEditNeverCovered) {
  Transcript t;
  t.segments.push_back({0.0, 10.0, "",
                        {{0.5, 0.9, " zero"}, {1.2, 1.8, " one"}, {2.2, 2.8, " two"},
                         {3.2, 3.8, " three"}, {5.5, 6.0, " five"}, {8.5, 9.0, " eight"}}});
  // Edited for a clip of 1-5 s.
  const std::string edited = caption_words_to_json(
      {{1.2, 2.8, "One-two"}, {3.2, 3.8, "THREE"}, {4.0, 4.9, "added"}});
  const auto texts = [&](double start, double end) {
    std::vector<std::string> out;
    for (const Word& w : caption_words_from_json(
             caption_words_after_trim(edited, 1.0, 5.0, t, start, end)))
      out.push_back(w.text);
    return out;
  };
  struct Case {
    double start, end;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {1.0, 5.0, {"One-two", "THREE", "added"}},                     // the same range
      {3.0, 7.0, {"THREE", "added", "five"}},                        // later end
      {0.0, 4.0, {"zero", "One-two", "THREE"}},                      // earlier start
      {0.0, 10.0, {"zero", "One-two", "THREE", "added", "five", "eight"}},  // both
      {6.0, 10.0, {"eight"}},                                        // past the edit
      {2.0, 4.0, {"THREE"}},                                         // cut through a word
  };
  for (const Case& c : cases)
    EXPECT_EQ(texts(c.start, c.end), c.words) << c.start << "-" << c.end;
}

TEST(CheckCaptionWords, AWordWithoutLengthIsRefused) {
  EXPECT_NO_THROW(check_caption_words({{1.0, 1.5, "a"}, {1.5, 2.0, "b"}}, 1.0, 2.0));
  EXPECT_THROW(check_caption_words({{1.0, 1.5, "a"}, {1.7, 1.7, "b"}}, 1.0, 2.0),
               std::invalid_argument);
}
