/*
 * Sends highlight requests over HTTP to a local server that has just the highlight routes
 * registered, and checks both the raw answers and what the client makes of them. The tests point
 * the global settings at that server, so select_highlights goes through request writing, the
 * route, the selection and the parsing of the answer. Because settings are shared by the whole
 * process, the fixture copies them before each test and puts them back afterwards.
 */
#include "app/api/highlights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/highlights/client.h"
#include "app/highlights/service.h"
#include "support/http_test_server.h"

namespace tarnwick {
namespace {

using test::HttpTestServer;

class HighlightRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = settings; }
  void TearDown() override { settings = saved_; }

  // gtest builds a new fixture object for each test, so each one talks to its own server, which is
  // already constructed when SetUp runs.
  HttpTestServer server_{[](httplib::Server& s) { register_highlight_routes(s); }};
  Settings saved_;
};

TEST_F(HighlightRoutesTest, BadRequestsAre422WithDetail) {
  struct Case {
    const char* body;
    const char* detail;  // part of the detail text
  };
  // The detail must lead the caller to the bad member: array elements are named by index, as in
  // energy_spikes[0].z_score. A number sent as a string, such as "60", is refused rather than
  // converted.
  const Case cases[] = {
      {"not json", "not valid JSON"},
      {"", "not valid JSON"},
      {R"(["video_duration"])", "JSON object"},
      {R"({"transcript_segments": [], "energy_spikes": []})", "video_duration"},
      {R"({"video_duration": "60", "transcript_segments": [], "energy_spikes": []})",
       "video_duration: expected a number"},
      {R"({"video_duration": 60, "transcript_segments": [{"start": 0, "end": 1}], "energy_spikes": []})",
       "transcript_segments[0]: missing member 'text'"},
      {R"({"video_duration": 60, "transcript_segments": [], "energy_spikes": [{"start_time": 1, "end_time": 2, "peak_db": -1, "z_score": "high"}]})",
       "energy_spikes[0].z_score: expected a number"},
  };
  httplib::Client client(server_.base());
  for (const auto& c : cases) {
    const auto res = client.Post("/v1/highlights", c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 422) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(res->body);
    // This check has to stop the test on failure, because get<std::string>() below throws when
    // detail is not a string.
    ASSERT_TRUE(body.contains("detail") && body["detail"].is_string()) << res->body;
    EXPECT_NE(body["detail"].get<std::string>().find(c.detail), std::string::npos)
        << c.body << " -> " << res->body;
  }
}

TEST_F(HighlightRoutesTest, EmptyRequestGetsEmptyList) {
  httplib::Client client(server_.base());
  const auto res = client.Post(
      "/v1/highlights", R"({"video_duration": 30, "transcript_segments": [], "energy_spikes": []})",
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"highlights":[]})");
}

TEST_F(HighlightRoutesTest, ClientAndBuiltInServiceAgree) {
  // The default set-up: the client talks to this very process's service, which takes its
  // limits from the settings.
  settings.highlight_service_url = server_.base();
  settings.highlight_max_clips = 2;
  settings.highlight_min_seconds = 10.0;
  settings.highlight_max_seconds = 30.0;

  Transcript transcript;
  std::vector<EnergySpike> spikes;
  // Sixty segments start 5 s apart and fill 0 to 299 s. Number 20 runs from 100 to 104 s and is
  // the one with exclamations; the spike from 100.5 to 102 s lies inside it, so text and loudness
  // point at the same moment.
  for (int i = 0; i < 60; ++i) {
    TranscriptSegment s;
    s.start = i * 5.0;
    s.end = s.start + 4.0;
    s.text = i == 20 ? " Wow, did you see that?! Ünglaublich!" : " A calm sentence about nothing much.";
    s.words = {{s.start, s.end, s.text}};
    transcript.segments.push_back(s);
  }
  spikes.push_back({100.5, 102.0, -4.0, 3.2});

  const auto got = select_highlights(transcript, spikes, 300.0);

  HighlightRequest request;
  request.video_duration = 300.0;
  for (const auto& s : transcript.segments) request.segments.push_back({s.start, s.end, s.text, {}});
  request.spikes = spikes;
  // The limits here are ordered minimum, maximum, count, whereas HighlightChoices in the next test
  // puts the count first. They repeat the values set in settings above, so both paths work under
  // the same rules.
  const auto expected = pick_highlights(request, {10.0, 30.0, 2});

  // Both size checks are fatal because the loop indexes the two lists together.
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Times are compared exactly, with no tolerance, so a value must come through the JSON round
    // trip unchanged.
    EXPECT_EQ(got[i].start_time, expected[i].start_time);
    EXPECT_EQ(got[i].end_time, expected[i].end_time);
    EXPECT_EQ(got[i].title, expected[i].title);
    EXPECT_EQ(got[i].reason, expected[i].reason);
    EXPECT_EQ(got[i].virality_score, expected[i].virality_score);
  }
  // The loud, exclaimed moment is one of the two.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const Highlight& h) {
    return h.start_time <= 100.0 && h.end_time >= 104.0;
  }));
}

// The creator's limits travel with the request and override the settings; without them the
// settings hold as before.
TEST_F(HighlightRoutesTest, BuiltInServiceObeysTheChoicesSentWithTheRequest) {
  settings.highlight_service_url = server_.base();
  settings.highlight_max_clips = 8;
  settings.highlight_min_seconds = 15.0;
  settings.highlight_max_seconds = 60.0;
  Transcript transcript;
  // The last segment ends at 599.5 s, inside the 600 s passed as duration. Every third sentence is
  // a lively one, which gives 40 candidates spread over the whole video.
  for (int i = 0; i < 120; ++i) {
    TranscriptSegment s;
    s.start = i * 5.0;
    s.end = s.start + 4.5;
    s.text = i % 3 == 0 ? " Did you see that? Amazing!" : " A calm sentence about nothing much.";
    s.words = {{s.start, s.end, s.text}};
    transcript.segments.push_back(s);
  }
  struct Case {
    HighlightChoices choices;
    size_t most;
    double lo, hi;
  };
  // Empty choices leave the settings in force, and a lone count of 3 leaves the lengths at 15 to
  // 60 s. The last two cases go beyond the settings, with 20 clips against 8 and 90 to 180 s
  // against 60, so a choice can loosen a limit as well as tighten it.
  const Case cases[] = {
      {{}, 8, 15.0, 60.0},
      {{3, std::nullopt, std::nullopt}, 3, 15.0, 60.0},
      {{20, 5.0, 12.0}, 20, 5.0, 12.0},
      {{1, 90.0, 180.0}, 1, 90.0, 180.0},
  };
  for (const Case& c : cases) {
    const auto got = select_highlights(transcript, {}, 600.0, c.choices);
    SCOPED_TRACE(c.most);
    EXPECT_GE(got.size(), 1u);
    EXPECT_LE(got.size(), c.most);
    for (const auto& h : got) {
      // Subtracting two doubles can land a hair outside the limit, which the 1e-9 allows for.
      EXPECT_GE(h.end_time - h.start_time, c.lo - 1e-9);
      EXPECT_LE(h.end_time - h.start_time, c.hi + 1e-9);
    }
  }
  // The members are only written when chosen, so an older service sees the old body.
  EXPECT_EQ(highlight_request_to_json({}, {}, 10.0),
            R"({"video_duration":10.0,"transcript_segments":[],"energy_spikes":[]})");
  EXPECT_EQ(highlight_request_to_json({}, {}, 10.0, {4, 5.0, 30.5}),
            R"({"video_duration":10.0,"transcript_segments":[],"energy_spikes":[],)"
            R"("max_clips":4,"min_seconds":5.0,"max_seconds":30.5})");
}

}  // namespace
}  // namespace tarnwick
