/*
 * Runs pick_highlights directly, without HTTP, on transcripts and loudness spikes made up here, so
 * the right moment is known in advance. Small builders make the segments, and expect_well_formed
 * holds an answer to the rules on count, bounds, length, order and text. The tests add what is
 * particular to their input: which passage wins, where the edges fall, what the title says. They
 * share no state; each builds its own request and limits.
 */
#include "app/highlights/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace tarnwick {
namespace {

// Leaves the word list empty, so throughout these tests the picker has only segment times to place
// its edges by.
TranscriptSegment seg(double start, double end, std::string text) {
  TranscriptSegment s;
  s.start = start;
  s.end = end;
  s.text = std::move(text);
  return s;
}

// Calm talk: a plain ten-word sentence every 5 s (4 s of speech, 1 s pause) over [from, to).
void add_calm_talk(std::vector<TranscriptSegment>& out, double from, double to) {
  // Plain statements without a question or an exclamation, so that nothing in the text makes one
  // stretch of talk stand out.
  static const char* const LINES[] = {
      " We went over the plans for the week and budget.",
      " Then we looked at the numbers from the last quarter.",
      " Most of the items were about the same as before.",
      " The team agreed to meet again on the next Monday.",
  };
  int k = 0;
  // A sentence is added only if its speech ends by `to`; the pause after it may run past. For [0,
  // 300) that gives 60 sentences, the last from 295 to 299.
  for (double t = from; t + 4.0 <= to; t += 5.0, ++k) out.push_back(seg(t, t + 4.0, LINES[k % 4]));
}

// Ten minutes of calm talk with one loud, exclamatory passage at [300, 315].
HighlightRequest calm_with_one_burst() {
  HighlightRequest r;
  r.video_duration = 600.0;
  add_calm_talk(r.segments, 0.0, 300.0);
  // The four outbursts are 0.5 s apart, and the calm talk resumes 0.5 s after the last. The three
  // spikes below all lie inside the passage, so text and loudness point at the same place.
  r.segments.push_back(seg(300.0, 303.0, " Oh my god, look at that!"));
  r.segments.push_back(seg(303.5, 307.0, " No way, did you see that?"));
  r.segments.push_back(seg(307.5, 311.0, " That was absolutely incredible!"));
  r.segments.push_back(seg(311.5, 315.0, " I cannot believe it just happened!"));
  add_calm_talk(r.segments, 315.5, 600.0);
  r.spikes = {{301.0, 303.0, -8.0, 3.5}, {305.0, 307.0, -9.0, 3.0}, {309.0, 310.0, -10.0, 2.2}};
  return r;
}

// Needs a non-empty list, since the end iterator must not be dereferenced; callers assert that
// first. On equal scores the earlier moment wins. The result refers into `h` and is valid only as
// long as that vector is.
const Highlight& best_of(const std::vector<Highlight>& h) {
  return *std::max_element(h.begin(), h.end(), [](const Highlight& a, const Highlight& b) {
    return a.virality_score < b.virality_score;
  });
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 are those that begin a
// character. "Grüße" is 7 bytes but 5 code points, so the title limit is the same for every
// script.
size_t code_points(const std::string& s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// What every answer must satisfy, whatever the input.
void expect_well_formed(const std::vector<Highlight>& h, const HighlightRequest& r,
                        const HighlightLimits& limits, const std::string& label) {
  SCOPED_TRACE(label);
  // A negative max_clips would turn into a huge size_t and let any count pass, hence the max with
  // 0.
  EXPECT_LE(h.size(), static_cast<size_t>(std::max(0, limits.max_clips)));
  const double duration = r.video_duration;
  // A video shorter than the shortest moment can only be given whole: with 10 s of video and a
  // minimum of 15, the length asked for is 10.
  const double lo = std::min(limits.min_seconds, duration);
  for (size_t i = 0; i < h.size(); ++i) {
    SCOPED_TRACE("highlight " + std::to_string(i));
    EXPECT_GE(h[i].start_time, 0.0);
    EXPECT_LE(h[i].end_time, duration);
    const double length = h[i].end_time - h[i].start_time;
    EXPECT_GE(length, lo - 1e-9);
    // With the limits swapped, the minimum counts: {30, 20} gives 30 as the lower and the upper
    // bound, so the length must be 30 s. The 1e-9 allows for rounding in the subtraction.
    EXPECT_LE(length, std::max(limits.min_seconds, limits.max_seconds) + 1e-9);
    if (i > 0) {
      EXPECT_LE(h[i - 1].end_time, h[i].start_time);  // time order, no overlap
    }
    EXPECT_GE(h[i].virality_score, 0);
    EXPECT_LE(h[i].virality_score, 100);
    EXPECT_FALSE(h[i].title.empty());
    EXPECT_LE(code_points(h[i].title), 60u) << h[i].title;
    // A question keeps its mark; other closing punctuation is dropped.
    EXPECT_EQ(std::string(".,!;:").find(h[i].title.back()), std::string::npos) << h[i].title;
    // back() needs a non-empty string, so this is an ASSERT. It leaves only this helper; the
    // calling test goes on.
    ASSERT_FALSE(h[i].reason.empty());
    EXPECT_EQ(h[i].reason.back(), '.');
  }
}

TEST(HighlightService, FindsTheLoudExclamatoryPassage) {
  const HighlightRequest r = calm_with_one_burst();
  const HighlightLimits limits{15.0, 60.0, 8};
  const auto h = pick_highlights(r, limits);
  expect_well_formed(h, r, limits, "burst");
  ASSERT_FALSE(h.empty());

  const Highlight& best = best_of(h);
  // Starts right at the outburst, with at most 0.3 s of lead-in, and holds all of it.
  EXPECT_GE(best.start_time, 300.0 - 0.3 - 1e-9);
  EXPECT_LE(best.start_time, 300.0);
  EXPECT_GE(best.end_time, 315.0);
  // Any of the four sentences may give the title. Only the question keeps its closing mark.
  const std::vector<std::string> sentences = {"Oh my god, look at that", "No way, did you see that?",
                                              "That was absolutely incredible",
                                              "I cannot believe it just happened"};
  EXPECT_NE(std::find(sentences.begin(), sentences.end(), best.title), sentences.end()) << best.title;
  EXPECT_NE(best.reason.find("a raised voice"), std::string::npos) << best.reason;
  EXPECT_NE(best.reason.find("exclamations"), std::string::npos) << best.reason;
  // Compared by address, which works because `best` refers to an element of `h`. The others must
  // trail by more than 20 points, so a small shift in scoring cannot turn the result around
  // unnoticed.
  for (const auto& other : h)
    if (&other != &best) {
      EXPECT_LT(other.virality_score + 20, best.virality_score);
    }

  // Asked for one moment only, that is the one.
  const auto one = pick_highlights(r, {15.0, 60.0, 1});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].start_time, best.start_time);
  EXPECT_EQ(one[0].end_time, best.end_time);
}

TEST(HighlightService, SameAnswerWhateverTheInputOrder) {
  HighlightRequest r = calm_with_one_burst();
  const HighlightLimits limits{15.0, 60.0, 8};
  const auto first = pick_highlights(r, limits);

  // The fixed seed repeats the same shuffle on each run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(7);
  std::shuffle(r.segments.begin(), r.segments.end(), rng);
  std::shuffle(r.spikes.begin(), r.spikes.end(), rng);
  const auto again = pick_highlights(r, limits);

  ASSERT_EQ(first.size(), again.size());
  // Times are compared exactly: a result that depended on the input order even in its last bits
  // would fail here.
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].start_time, again[i].start_time);
    EXPECT_EQ(first[i].end_time, again[i].end_time);
    EXPECT_EQ(first[i].title, again[i].title);
    EXPECT_EQ(first[i].reason, again[i].reason);
    EXPECT_EQ(first[i].virality_score, again[i].virality_score);
  }
}

TEST(HighlightService, EndsOnSentenceEndsWherePossible) {
  // Every sentence spans two segments; only the second of each pair closes it.
  HighlightRequest r;
  r.video_duration = 300.0;
  // Each sentence takes 6 s: speech from 0 to 2.8 and from 3.0 to 5.8, with equal pauses of 0.2 s
  // after both halves. The length of a pause therefore cannot tell the picker where a sentence
  // ends; only the full stop can.
  for (double t = 0.0; t + 6.0 <= 300.0; t += 6.0) {
    r.segments.push_back(seg(t, t + 2.8, " We were walking down the old road"));
    r.segments.push_back(seg(t + 3.0, t + 5.8, " when the bell rang again."));
  }
  r.spikes = {{120.5, 122.0, -5.0, 3.0}};
  const HighlightLimits limits{15.0, 60.0, 8};
  const auto h = pick_highlights(r, limits);
  expect_well_formed(h, r, limits, "split sentences");
  ASSERT_FALSE(h.empty());
  for (const auto& x : h) {
    // A sentence ends at 5.8 s past a multiple of 6 s; the moment ends in the pause after it.
    const double into = std::fmod(x.end_time, 6.0);
    // An end at 300 s, the end of the video, leaves a remainder of 0 and would fail the checks
    // below, so it is let through here.
    if (x.end_time < r.video_duration) {  // else it ends with the video
      EXPECT_GE(into, 5.8 - 1e-9) << x.end_time;
      EXPECT_LE(into, 5.8 + 0.3 + 1e-9) << x.end_time;
    }
    // And starts in the pause before a sentence's start, at most 0.3 s early.
    const double before = 6.0 - std::fmod(x.start_time + 3.0, 6.0) - 3.0;
    // Shifting by 3 s keeps sentence starts away from the point where fmod wraps, so a small error
    // stays a small number. A start at 119.9 gives 6 - 2.9 - 3 = 0.1 s early; one at 120.2 gives
    // -0.2 and fails; one at 123, between the halves, gives 3 and fails too.
    EXPECT_GE(before, -1e-9) << x.start_time;
    EXPECT_LE(before, 0.3 + 1e-9) << x.start_time;
  }
}

TEST(HighlightService, SpikesAloneWithoutSpeech) {
  HighlightRequest r;
  r.video_duration = 600.0;
  // The spikes last 1 to 3 s, so each moment has to grow around its spike to reach 15 s. They lie
  // too far apart for one moment of at most 60 s to cover two of them.
  r.spikes = {{50.0, 52.0, -12.0, 2.0}, {200.0, 203.0, -3.0, 4.5}, {400.0, 401.0, -11.0, 2.1}};
  // Segments without any text are no speech.
  r.segments = {seg(10.0, 12.0, "  "), seg(20.0, 22.0, "")};
  const HighlightLimits limits{15.0, 60.0, 8};
  const auto h = pick_highlights(r, limits);
  expect_well_formed(h, r, limits, "spikes only");
  ASSERT_EQ(h.size(), 3u);
  const Highlight& best = best_of(h);
  EXPECT_LE(best.start_time, 200.0);
  EXPECT_GE(best.end_time, 203.0);
  // The title gives the time at which the spike starts: 200 s is 3 minutes and 20 seconds.
  EXPECT_EQ(best.title, "Loud moment at 3:20");
  EXPECT_NE(best.reason.find("4.5 standard deviations"), std::string::npos) << best.reason;
}

TEST(HighlightService, NothingToGoByGivesNothing) {
  const HighlightLimits limits{15.0, 60.0, 8};
  EXPECT_TRUE(pick_highlights(HighlightRequest{}, limits).empty());
  HighlightRequest silent;
  silent.video_duration = 120.0;
  EXPECT_TRUE(pick_highlights(silent, limits).empty());
  silent.segments = {seg(1.0, 3.0, " \t ")};
  EXPECT_TRUE(pick_highlights(silent, limits).empty());
  // This request has plenty to choose from; the count of 0 alone empties the answer.
  EXPECT_TRUE(pick_highlights(calm_with_one_burst(), {15.0, 60.0, 0}).empty());
}

TEST(HighlightService, OddInputsStayWithinTheRules) {
  struct Case {
    std::string label;
    HighlightRequest request;
    HighlightLimits limits;
  };
  std::vector<Case> cases;

  {  // a video shorter than the shortest moment: one moment, the whole video
    HighlightRequest r;
    r.video_duration = 10.0;
    r.segments = {seg(1.0, 9.0, " Hello there, this is a very short video!")};
    cases.push_back({"short video", r, {15.0, 60.0, 8}});
  }
  {  // speech past the reported duration, negative and reversed times
    HighlightRequest r;
    r.video_duration = 100.0;
    // Half of this talk lies after the video's end at 100 s. The added segments and spikes cross
    // the start, run backwards, cross the end, or lie wholly before 0.
    add_calm_talk(r.segments, 0.0, 200.0);
    r.segments.push_back(seg(-5.0, 3.0, " Before the start."));
    r.segments.push_back(seg(50.0, 40.0, " Backwards!"));
    r.spikes = {{95.0, 130.0, -1.0, 5.0}, {-3.0, -1.0, -4.0, 2.0}};
    cases.push_back({"out of range times", r, {15.0, 60.0, 8}});
  }
  {  // one segment far longer than the longest moment
    HighlightRequest r;
    r.video_duration = 400.0;
    // The segment is 290 s long and has no word times, so a moment of at most 60 s must cut into
    // it on at least one side.
    r.segments = {seg(10.0, 300.0, " A very long monologue without a break. It goes on.")};
    r.spikes = {{100.0, 101.0, -2.0, 3.0}};
    cases.push_back({"long segment", r, {15.0, 60.0, 8}});
  }
  {  // thousands of tiny segments in a short span (work stays bounded)
    HighlightRequest r;
    r.video_duration = 200.0;
    // 5000 segments, one every 0.03 s, cover 150 s, so a 60 s moment spans about 2000 of them.
    for (int i = 0; i < 5000; ++i)
      r.segments.push_back(seg(i * 0.03, i * 0.03 + 0.02, i % 7 == 0 ? " go!" : " word"));
    cases.push_back({"tiny segments", r, {15.0, 60.0, 8}});
  }
  {  // sparse speech with long silences between
    HighlightRequest r;
    r.video_duration = 1000.0;
    // Two neighbouring segments have 95 s of silence between them, more than the longest moment,
    // so no moment can hold both.
    for (double t = 0.0; t < 1000.0; t += 97.0) r.segments.push_back(seg(t, t + 2.0, " Hey!"));
    cases.push_back({"sparse speech", r, {15.0, 60.0, 8}});
  }
  {  // limits given the wrong way round
    cases.push_back({"swapped limits", calm_with_one_burst(), {30.0, 20.0, 3}});
  }
  {  // unknown duration: the data's extent stands in
    HighlightRequest r = calm_with_one_burst();
    r.video_duration = 0.0;
    cases.push_back({"unknown duration", r, {15.0, 60.0, 8}});
  }
  for (auto& c : cases) {
    const auto h = pick_highlights(c.request, c.limits);
    HighlightRequest bounds = c.request;
    // Only the copy used for checking gets a duration; the picker still sees 0. The last sentence
    // of the talk ends at 599.5 s, so 600 bounds the extent of the data.
    if (bounds.video_duration <= 0) bounds.video_duration = 600.0;
    expect_well_formed(h, bounds, c.limits, c.label);
    EXPECT_FALSE(h.empty()) << c.label;
  }

  // Relies on the short video being the first case pushed. With 10 s of video and a length of at
  // least 10 s, 0 to 10 is the only moment possible.
  const auto short_video = pick_highlights(cases[0].request, cases[0].limits);
  ASSERT_EQ(short_video.size(), 1u);
  EXPECT_EQ(short_video[0].start_time, 0.0);
  EXPECT_EQ(short_video[0].end_time, 10.0);
  EXPECT_EQ(short_video[0].title, "Hello there, this is a very short video");
}

TEST(HighlightService, TitlesComeFromTheMomentsOwnWords) {
  struct Case {
    const char* text;
    const char* title;
  };
  // In order: the exclamation is preferred to the sentence before it; a small first letter becomes
  // a capital; the quoted words are taken without their quotes; 54 characters fit and stay whole;
  // the opening "So," is dropped and the long sentence cut; text without spaces loses its
  // full-width mark. The cut title has 56 characters. Adding " and" would make exactly 60, yet the
  // title stops at "bank" and does not end on a joining word.
  const Case cases[] = {
      {" so, uh, we talked. Oh my god, this is the best thing I have ever seen!",
       "Oh my god, this is the best thing I have ever seen"},
      {" wow, what a save!", "Wow, what a save"},
      {" \"Stop right there!\" she said.", "Stop right there"},
      {" We should go to the shop and the bank and the park now.",
       "We should go to the shop and the bank and the park now"},
      {" So, the thing is, we should go to the shop and then the bank and the park and the "
       "pool and the library today.",
       "The thing is, we should go to the shop and then the bank"},
      {" 今日はとても楽しかった！", "今日はとても楽しかった"},
  };
  for (const auto& c : cases) {
    HighlightRequest r;
    r.video_duration = 100.0;
    // One 20 s segment, already within the length limits, and a single moment asked for, so the
    // title can come from this text alone.
    r.segments = {seg(10.0, 30.0, c.text)};
    const auto h = pick_highlights(r, {15.0, 60.0, 1});
    ASSERT_EQ(h.size(), 1u) << c.text;
    EXPECT_EQ(h[0].title, c.title) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick
