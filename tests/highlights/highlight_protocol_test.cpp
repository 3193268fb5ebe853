/*
 * Checks the JSON that carries highlight requests and answers. Requests are first read from
 * hand-written text, so the reader is tested apart from the writer, and malformed ones must end in
 * a HighlightRequestError that names the bad member. The answer's writer is then held to its exact
 * text. Last, the writer's output is fed to the reader for requests and for answers, which catches
 * a change made to just one of the two.
 */
#include "app/highlights/protocol.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(HighlightRequestJson, ParsesTheProtocolAndNamesBadMembers) {
  // Whole numbers are accepted where a double is stored, an empty "words" list is allowed, and the
  // unknown member "extra" is passed over, so a sender may add members without breaking this
  // reader.
  const auto r = highlight_request_from_json(
      R"({"video_duration": 12, "transcript_segments": [{"start": 0, "end": 1.5, "text": "Hi", "words": []}],
          "energy_spikes": [{"start_time": 1, "end_time": 2, "peak_db": -3.5, "z_score": 2}], "extra": 1})");
  EXPECT_EQ(r.video_duration, 12.0);
  // ASSERT rather than EXPECT: indexing an empty vector in the next lines would be undefined, so
  // the test has to stop here.
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].end, 1.5);
  EXPECT_EQ(r.segments[0].text, "Hi");
  ASSERT_EQ(r.spikes.size(), 1u);
  EXPECT_EQ(r.spikes[0].peak_db, -3.5);
  EXPECT_EQ(r.spikes[0].z_score, 2.0);

  struct Case {
    const char* body;
    // Only a part of the error text, so wording around it may change without breaking the table.
    const char* message;
  };
  // A missing member is reported at the object that lacks it ("energy_spikes[0]: missing member
  // 'z_score'"), a wrong type at the member itself ("energy_spikes[0].end_time: expected a
  // number"); indices count from 0. Nothing is converted: "12" and true are not numbers. 1e999 is
  // well-formed JSON but too large for a double, and must be refused rather than read as infinity.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"[1]", "must be a JSON object"},
      {R"({"transcript_segments": [], "energy_spikes": []})", "missing member 'video_duration'"},
      {R"({"video_duration": "12", "transcript_segments": [], "energy_spikes": []})",
       "video_duration: expected a number"},
      {R"({"video_duration": 1e999, "transcript_segments": [], "energy_spikes": []})", "out of range"},
      {R"({"video_duration": 1, "energy_spikes": []})", "missing member 'transcript_segments'"},
      {R"({"video_duration": 1, "transcript_segments": {}, "energy_spikes": []})",
       "transcript_segments: expected an array"},
      {R"({"video_duration": 1, "transcript_segments": [5], "energy_spikes": []})",
       "transcript_segments[0]: expected an object"},
      {R"({"video_duration": 1, "transcript_segments": [{"start": 0, "end": 1}], "energy_spikes": []})",
       "transcript_segments[0]: missing member 'text'"},
      {R"({"video_duration": 1, "transcript_segments": [{"start": 0, "end": 1, "text": 3}], "energy_spikes": []})",
       "transcript_segments[0].text: expected a string"},
      {R"({"video_duration": 1, "transcript_segments": [{"start": true, "end": 1, "text": ""}], "energy_spikes": []})",
       "transcript_segments[0].start: expected a number"},
      {R"({"video_duration": 1, "transcript_segments": []})", "missing member 'energy_spikes'"},
      {R"({"video_duration": 1, "transcript_segments": [], "energy_spikes": [{"start_time": 1, "end_time": 2, "peak_db": -1}]})",
       "energy_spikes[0]: missing member 'z_score'"},
      {R"({"video_duration": 1, "transcript_segments": [], "energy_spikes": [{"start_time": 1, "end_time": "2", "peak_db": -1, "z_score": 1}]})",
       "energy_spikes[0].end_time: expected a number"},
      {R"({"video_duration": 1, "transcript_segments": [{"start": 0, "end": 1, "text": "", "words": {}}], "energy_spikes": []})",
       "transcript_segments[0].words: expected an array"},
      {R"({"video_duration": 1, "transcript_segments": [{"start": 0, "end": 1, "text": "", "words": [{"start": 0, "end": 1}]}], "energy_spikes": []})",
       "transcript_segments[0].words[0]: missing member 'text'"},
      {R"({"video_duration": 1, "transcript_segments": [{"start": 0, "end": 1, "text": "", "words": [{"start": "0", "end": 1, "text": ""}]}], "energy_spikes": []})",
       "transcript_segments[0].words[0].start: expected a number"},
  };
  for (const auto& c : cases) {
    // An accepted body is recorded as a failure and the loop goes on, so one run shows all the bad
    // rows. An exception of another type is not caught here and fails the test.
    try {
      highlight_request_from_json(c.body);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const HighlightRequestError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.body << " -> " << e.what();
    }
  }
}

TEST(HighlightAnswerJson, HasTheProtocolsForm) {
  // No highlights still gives the member with an empty array, so a reader can tell an empty answer
  // from a malformed one.
  EXPECT_EQ(highlight_answer_to_json({}), R"({"highlights":[]})");
  EXPECT_EQ(highlight_answer_to_json({{1.5, 20.0, "Grüße", "Why.", 42}}),
            R"({"highlights":[{"start_time":1.5,"end_time":20.0,"title":"Grüße","reason":"Why.","virality_score":42}]})");
}

// Both sides go through the same writer and reader: what one writes, the other reads back
// unchanged, and bytes that are not UTF-8 arrive replaced instead of failing the request.
TEST(HighlightProtocol, WhatOneSideWritesTheOtherReadsBack) {
  TranscriptSegment a;
  a.start = 0.25;
  a.end = 4.5;
  a.text = " Grüße, world!";
  a.words.push_back({0.25, 1.0, " Grüße,"});
  a.words.push_back({1.25, 4.5, " world!"});
  TranscriptSegment b;
  b.start = 5.0;
  b.end = 6.0;
  // The first two bytes of a three-byte UTF-8 character. Together they come back as one
  // replacement character, U+FFFD, which is the bytes EF BF BD.
  b.text = "cut \xe2\x82";
  // The numbers in this test are sums of powers of two, which a double holds exactly, so they can
  // be compared without a tolerance.
  const std::vector<EnergySpike> spikes = {{1.0, 2.0, -3.25, 2.5}, {7.0, 8.0, -1.0, 4.0}};

  const std::string request = highlight_request_to_json({a, b}, spikes, 90.5);
  // rfind with position 0 can match only at the very start, which makes this a "starts with"
  // check.
  EXPECT_EQ(request.rfind(R"({"video_duration":90.5,"transcript_segments":[{"start":0.25,)", 0), 0u)
      << request;
  const HighlightRequest read = highlight_request_from_json(request);
  EXPECT_EQ(read.video_duration, 90.5);
  ASSERT_EQ(read.segments.size(), 2u);
  EXPECT_EQ(read.segments[0].start, 0.25);
  EXPECT_EQ(read.segments[0].end, 4.5);
  EXPECT_EQ(read.segments[0].text, " Grüße, world!");
  ASSERT_EQ(read.segments[0].words.size(), 2u);
  EXPECT_EQ(read.segments[0].words[1].start, 1.25);
  EXPECT_EQ(read.segments[0].words[1].end, 4.5);
  EXPECT_EQ(read.segments[0].words[1].text, " world!");
  // A segment without words is sent without the member, as before words were sent at all.
  EXPECT_EQ(request.find(R"("words")"), request.rfind(R"("words")")) << request;
  // An absent member reads back as an empty list, not as an error. The equal find and rfind above
  // mean that "words" occurs no more than once, and the first segment's two words show that it
  // does occur.
  EXPECT_TRUE(read.segments[1].words.empty());
  EXPECT_EQ(read.segments[1].text, "cut \xEF\xBF\xBD");
  ASSERT_EQ(read.spikes.size(), 2u);
  EXPECT_EQ(read.spikes[1].start_time, 7.0);
  EXPECT_EQ(read.spikes[1].end_time, 8.0);
  EXPECT_EQ(read.spikes[1].peak_db, -1.0);
  EXPECT_EQ(read.spikes[1].z_score, 4.0);

  // The second score is 0, the lowest one, which must be written and read like any other.
  const std::vector<Highlight> highlights = {{1.5, 20.0, "Grüße", "Why.", 42},
                                             {30.0, 45.25, "Next", "Loud.", 0}};
  const auto answer = highlight_answer_from_json(highlight_answer_to_json(highlights), "u");
  ASSERT_EQ(answer.size(), 2u);
  for (size_t i = 0; i < answer.size(); ++i) {
    EXPECT_EQ(answer[i].start_time, highlights[i].start_time);
    EXPECT_EQ(answer[i].end_time, highlights[i].end_time);
    EXPECT_EQ(answer[i].title, highlights[i].title);
    EXPECT_EQ(answer[i].reason, highlights[i].reason);
    EXPECT_EQ(answer[i].virality_score, highlights[i].virality_score);
  }
}

}  // namespace
}  // namespace tarnwick
