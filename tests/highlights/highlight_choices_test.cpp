// The built-in picker on the hand-marked test transcripts (tests/highlights/transcripts), each
// in a punctuated (Whisper-like) and an unpunctuated lower-case (pocketsphinx-like) version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "app/highlights/service.h"
#include "support/highlight_fixtures.h"

namespace tarnwick {
namespace {

std::vector<Word> all_words(const HighlightRequest& r) {
  std::vector<Word> out;
  for (const auto& s : r.segments) out.insert(out.end(), s.words.begin(), s.words.end());
  return out;
}

std::string letters(const std::string& s) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'')
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_sentence(const std::string& word) {
  const auto at = word.find_last_not_of("\"')");
  return at != std::string::npos && std::string(".!?").find(word[at]) != std::string::npos;
}

size_t code_points(const std::string& s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

class OnTheTestTranscripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures_ = new std::vector<test::HighlightFixture>(test::load_highlight_fixtures()); }
  static void TearDownTestSuite() { delete fixtures_; }
  static const std::vector<test::HighlightFixture>& fixtures() { return *fixtures_; }
  static std::vector<test::HighlightFixture>* fixtures_;
};
std::vector<test::HighlightFixture>* OnTheTestTranscripts::fixtures_ = nullptr;

TEST_F(OnTheTestTranscripts, TheyAreAllThere) {
  ASSERT_GE(fixtures().size(), 8u);
  EXPECT_EQ(std::count_if(fixtures().begin(), fixtures().end(),
                          [](const auto& f) { return f.engine == "pocketsphinx"; }),
            4);
}

// No clip starts or ends inside a word; with punctuation, none inside a sentence; without it,
// every edge falls in a pause. At most 0.3 s before the first word and after the last, unless
// a loud reaction right after the words is kept.
TEST_F(OnTheTestTranscripts, EdgesFallBetweenWordsOnSentencesAndPauses) {
  const HighlightLimits limits;
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const auto words = all_words(f.request);
    const auto picks = pick_highlights(f.request, limits);
    ASSERT_FALSE(picks.empty());
    for (size_t i = 0; i < picks.size(); ++i) {
      const Highlight& h = picks[i];
      SCOPED_TRACE(h.title);
      EXPECT_GE(h.end_time - h.start_time, limits.min_seconds - 1e-9);
      EXPECT_LE(h.end_time - h.start_time, limits.max_seconds + 1e-9);
      if (i > 0) {
        EXPECT_LE(picks[i - 1].end_time, h.start_time);  // time order, no overlap
      }
      for (const auto& w : words) {
        EXPECT_FALSE(w.start < h.start_time && h.start_time < w.end) << "starts inside" << w.text;
        EXPECT_FALSE(w.start < h.end_time && h.end_time < w.end) << "ends inside" << w.text;
      }
      size_t first = 0;
      while (first < words.size() && words[first].start < h.start_time) ++first;
      size_t last = first;
      while (last + 1 < words.size() && words[last + 1].end <= h.end_time) ++last;
      ASSERT_LT(first, words.size());
      // Only a moment grown to the shortest length has more silence around its words.
      const bool padded = h.end_time - h.start_time <= limits.min_seconds + 1e-9;
      const bool reaction = std::any_of(
          f.request.spikes.begin(), f.request.spikes.end(), [&](const EnergySpike& s) {
            return s.start_time <= words[last].end + 1.5 && s.end_time >= h.end_time - 1e-9;
          });
      if (!padded) {
        EXPECT_LE(words[first].start - h.start_time, 0.3 + 1e-9);
        if (!reaction) {
          EXPECT_LE(h.end_time - words[last].end, 0.3 + 1e-9);
        }
      }
      if (f.engine == "whisper") {
        if (first > 0) {
          EXPECT_TRUE(ends_sentence(words[first - 1].text)) << words[first].text;
        }
        EXPECT_TRUE(ends_sentence(words[last].text)) << words[last].text;
      } else {
        if (first > 0) {
          EXPECT_GE(words[first].start - words[first - 1].end, 0.2) << words[first].text;
        }
        if (last + 1 < words.size()) {
          EXPECT_GE(words[last + 1].start - words[last].end, 0.2) << words[last].text;
        }
      }
    }
  }
}

// Titles are a complete phrase of the moment's own words, capitalised, at most 60 characters,
// without the recogniser's lower-case "i" or a closing full stop.
TEST_F(OnTheTestTranscripts, TitlesArePhrasesFromTheMoment) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const auto words = all_words(f.request);
    for (const auto& h : pick_highlights(f.request, HighlightLimits{})) {
      SCOPED_TRACE(h.title);
      ASSERT_FALSE(h.title.empty());
      EXPECT_LE(code_points(h.title), 60u);
      EXPECT_TRUE(std::isupper(static_cast<unsigned char>(h.title[0])));
      EXPECT_EQ(std::string(".,;:!").find(h.title.back()), std::string::npos);
      std::istringstream in(h.title);
      std::vector<std::string> title_words;
      for (std::string t; in >> t;) title_words.push_back(t);
      EXPECT_GE(title_words.size(), 3u);
      for (const auto& t : title_words) {
        EXPECT_NE(t, "i");
        // Every title word is said in the moment.
        const bool said = std::any_of(words.begin(), words.end(), [&](const Word& w) {
          return w.start >= h.start_time && w.end <= h.end_time && letters(w.text) == letters(t);
        });
        EXPECT_TRUE(said) << t;
      }
      EXPECT_EQ(title_words.back() == "the" || title_words.back() == "and" ||
                    title_words.back() == "a" || title_words.back() == "of",
                false);
      EXPECT_EQ(h.reason.back(), '.');
    }
  }
}

// Scores spread: the best moment of each video high, the weakest chosen clearly lower. The
// marked moments are what the best picks find, and few picks are filler.
TEST_F(OnTheTestTranscripts, ScoresMeanSomethingAndTheMarkedMomentsAreFound) {
  long long lowest = 100, highest = 0;
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const auto picks = pick_highlights(f.request, HighlightLimits{});
    ASSERT_GE(picks.size(), 2u);
    long long hi = 0;
    for (const auto& h : picks) {
      lowest = std::min(lowest, h.virality_score);
      hi = std::max(hi, h.virality_score);
    }
    highest = std::max(highest, hi);
    EXPECT_GE(hi, 65);
    const auto c = test::compare_picks(f, picks);
    EXPECT_GE(c.found_by_best, c.marked - 1);
    EXPECT_LE(c.filler_picks, 1);
    EXPECT_LT(c.picks, 8);  // fewer clips than the limit: the videos have fewer good moments
  }
  // Over all the videos, the scores use the scale rather than a narrow band.
  EXPECT_GE(highest - lowest, 30);
}

// Talk with nothing in it gets few clips, and low scores.
TEST(HighlightChoices, FewerAndLowerWhenNothingStandsOut) {
  HighlightRequest r;
  r.video_duration = 600.0;
  static const char* const LINES[] = {
      " Um, so, yeah, I was kind of going to, uh, do the thing.",
      " And, like, I don't know, it was fine, basically.",
      " Okay so, um, yeah, anyway, whatever, you know.",
  };
  int k = 0;
  for (double t = 1.0; t + 5.0 <= 600.0; t += 5.5, ++k) {
    TranscriptSegment s;
    s.start = t;
    s.end = t + 5.0;
    s.text = LINES[k % 3];
    r.segments.push_back(s);
  }
  const auto picks = pick_highlights(r, HighlightLimits{});
  ASSERT_FALSE(picks.empty());
  EXPECT_LE(picks.size(), 3u);
  for (const auto& h : picks) EXPECT_LT(h.virality_score, 50) << h.reason;
}

}  // namespace
}  // namespace tarnwick
