// PATCH /api/clips/{id}: the trim edit, through a real server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/config.h"
#include "app/db.h"
#include "app/models/transcript.h"
#include "app/worker/queue.h"
#include "app/worker/tasks.h"
#include "support/http_fixture.h"

using namespace tarnwick;

namespace {

// Seeds rows straight through a Session and edits them over HTTP, so the tests can check both the
// answer and what was stored.
class ClipTrimTest : public test::LiveServerTest {
 protected:
  // A clip of a 24 s video whose upload and caches are gone, so a queued re-render fails.
  std::string add_clip(std::optional<double> duration = 24.0) {
    Session s;
    auto job = std::make_shared<Job>();
    job->filename = "a.mp4";
    job->source_path = "/nowhere/a.mp4";
    job->duration_seconds = duration;
    auto clip = std::make_shared<Clip>();
    // Read before the job is added to the session, so this relies on a Job having its id from
    // construction.
    clip->job_id = job->id;
    clip->start_time = 1.0;
    clip->end_time = 5.0;
    clip->title = "Title";
    // Starts as COMPLETED with an output path, so that an accepted trim, which moves it to
    // pending, can be told from a refused one.
    clip->status = ClipStatus::COMPLETED;
    clip->output_path = "/old/render.mp4";
    s.add(job);
    s.add(clip);
    s.commit();
    return clip->id;
  }
  // The body goes out exactly as given, which lets tests send empty or malformed JSON.
  httplib::Result patch(const std::string& id, const std::string& body) {
    return client().Patch(("/api/clips/" + id).c_str(), body, "application/json");
  }
};

}  // namespace

// Checks the clip twice: as the PATCH answers it, still pending, and after the queue has drained
// and the render has failed. A start of 0 is the lowest one allowed.
TEST_F(ClipTrimTest, StoresTheTimesAndSendsTheClipBackToPending) {
  const std::string id = add_clip();
  const auto r = patch(id, R"({"start_time": 0, "end_time": 3.25})");
  // An httplib Result without a response is false, and must not be dereferenced.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto body = nlohmann::json::parse(r->body);
  EXPECT_EQ(body["status"], "pending");
  EXPECT_EQ(body["start_time"], 0.0);
  EXPECT_EQ(body["end_time"], 3.25);
  // The previous render's path is still reported while the new one is pending.
  EXPECT_EQ(body["output_path"], "/old/render.mp4");
  EXPECT_EQ(body["title"], "Title");

  // The queued re-render can make no transcript (the upload is gone too): the clip says so
  // instead of waiting for ever.
  wait_until_idle();
  Session s;
  const auto clip = s.get_clip(id);
  EXPECT_EQ(clip->status, ClipStatus::FAILED);
  // The failed render does not roll the trim back.
  EXPECT_EQ(clip->start_time, 0.0);
  const auto message = s.get_job(clip->job_id)->error_message.value_or("");
  // rfind from position 0 can only match at the very start, so this is a prefix test.
  EXPECT_EQ(message.rfind("Clip " + id + " render failed: ", 0), 0u) << message;
  // The quote directly before the name matters: the full path "/nowhere/a.mp4" would not match.
  EXPECT_NE(message.find("\"a.mp4\""), std::string::npos) << message;
}

// Tries ranges wholly or partly outside a 24 s video, then the widest ranges that are accepted.
TEST_F(ClipTrimTest, TimesOutsideTheVideoAreRefusedWithItsLength) {
  const std::string id = add_clip();
  const std::string unknown_length = add_clip(std::nullopt);  // not probed yet
  const std::string within =
      "The video is 24.00 seconds long: start_time must be at least 0 and end_time at most 24.00";
  struct Case {
    std::string clip_id;
    std::string body;
    int status;
    std::string detail;
  };
  // The range cases run down to an end only 0.01 s too late. The later ones pin the order of the
  // checks: 30 to 30 is also past the end but gets the end-after-start answer, and an unknown clip
  // with a negative start gets 404. With no known length only the lower bound is enforced, and the
  // message leaves the length out.
  const std::vector<Case> cases = {
      {id, R"({"start_time": 34, "end_time": 44})", 400, within},
      {id, R"({"start_time": -5, "end_time": 3})", 400, within},
      {id, R"({"start_time": 21, "end_time": 124})", 400, within},
      {id, R"({"start_time": 21, "end_time": 24.01})", 400, within},
      // The older checks come first and keep their answers.
      {id, R"({"start_time": 30, "end_time": 30})", 400, "end_time must be after start_time"},
      {"no-such-clip", R"({"start_time": -5, "end_time": 3})", 404, "Clip not found"},
      {unknown_length, R"({"start_time": -1, "end_time": 3})", 400,
       "start_time must be at least 0"},
  };
  // The cases share their clips, so each one counts on the refusals before it having changed
  // nothing.
  for (const auto& c : cases) {
    const auto r = patch(c.clip_id, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(nlohmann::json::parse(r->body).at("detail"), c.detail) << c.body;
  }
  // Read before the accepted patches below, which do change this clip's times.
  Session s;
  EXPECT_EQ(s.get_clip(id)->start_time, 1.0);
  EXPECT_EQ(s.get_clip(id)->end_time, 5.0);
  // The whole video, and any end while the length is unknown, are accepted.
  for (const auto& [clip_id, body] :
       {std::pair{id, R"({"start_time": 0, "end_time": 24})"},
        std::pair{unknown_length, R"({"start_time": 0, "end_time": 500})"}}) {
    const auto r = patch(clip_id, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << body << r->body;
  }
  // The accepted trims queue re-renders; they are left to finish before the test ends.
  wait_until_idle();
}

// Covers two kinds of refusal, 400 or 404 for well-formed times and 422 for a body of the wrong
// form, and then shows that the clip kept its times and status.
TEST_F(ClipTrimTest, RefusalsLeaveTheClipUnchanged) {
  const std::string id = add_clip();
  struct Case {
    std::string clip_id;
    std::string body;
    int status;
    std::string detail;  // "" when the wording is the server's own
  };
  // The two "no-such-clip" rows show the order: a body without end_time gets 422 although the clip
  // does not exist, so the body is checked before the clip is looked up. Strings, booleans and
  // null are refused, not converted to numbers.
  const std::vector<Case> cases = {
      {id, R"({"start_time": 2, "end_time": 2})", 400, "end_time must be after start_time"},
      {id, R"({"start_time": 3, "end_time": 2})", 400, "end_time must be after start_time"},
      // Shorter than a clip can be rendered as: it came out as 0.12 s and "completed".
      {id, R"({"start_time": 2, "end_time": 2.01})", 400,
       "A clip must be at least 0.5 seconds long"},
      {"no-such-clip", R"({"start_time": 1, "end_time": 2})", 404, "Clip not found"},
      {"no-such-clip", R"({"start_time": 1})", 422, ""},
      {id, "", 422, ""},
      {id, "not json", 422, ""},
      {id, R"([1, 2])", 422, ""},
      {id, R"({"start_time": "1", "end_time": 2})", 422, ""},
      {id, R"({"start_time": true, "end_time": 2})", 422, ""},
      {id, R"({"start_time": 1, "end_time": null})", 422, ""},
  };
  for (const auto& c : cases) {
    const auto r = patch(c.clip_id, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    // at() throws when the key is absent, so even the rows without a wording require a "detail".
    const auto detail = nlohmann::json::parse(r->body).at("detail");
    if (!c.detail.empty()) {
      EXPECT_EQ(detail, c.detail);
    }
  }
  Session s;
  const auto clip = s.get_clip(id);
  EXPECT_EQ(clip->start_time, 1.0);
  EXPECT_EQ(clip->end_time, 5.0);
  // An accepted trim would have sent the clip to pending.
  EXPECT_EQ(clip->status, ClipStatus::COMPLETED);
}

TEST_F(ClipTrimTest, ATrimAfterAWordEditKeepsTheEditedWordsAndTakesTheRestFromTheTranscript) {
  const std::string id = add_clip();
  std::string job_id;
  {
    Session s;
    job_id = s.get_clip(id)->job_id;
  }
  // The clip covers 1 to 5 s, so the first four words lie inside it, and " five" and " six" only
  // come into range with the later trim.
  Transcript t;
  t.segments.push_back({1.0, 8.0, " one two three four five six",
                        {{1.2, 1.8, " one"}, {2.2, 2.8, " two"}, {3.2, 3.8, " three"},
                         {4.2, 4.8, " four"}, {5.5, 6.0, " five"}, {6.5, 7.0, " six"}}});
  test::write_file(job_work_dir(job_id) / "transcript.json", transcript_to_json(t));
  const std::string words = "/api/clips/" + id + "/words";
  // Merged and recased, so these texts cannot be mistaken for the transcript's own words.
  const nlohmann::json edited = {{{"start", 1.2}, {"end", 2.8}, {"text", "One-two"}},
                                 {{"start", 3.2}, {"end", 4.8}, {"text", "THREE FOUR"}}};
  ASSERT_EQ(client().Put(words.c_str(), nlohmann::json{{"words", edited}}.dump(),
                         "application/json")->status, 200);

  // 3-7 s: the edited words still inside, the transcript's past the old end (5 s).
  const auto r = patch(id, R"({"start_time": 3, "end_time": 7})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto shown = nlohmann::json::parse(client().Get(words.c_str())->body);
  EXPECT_EQ(shown["edited"], true);
  std::vector<std::string> texts;
  for (const auto& w : shown["words"]) texts.push_back(w["text"]);
  // With 3 to 7 s, "One-two" ends at 2.8 and drops out, while "THREE FOUR" (3.2 to 4.8) stays and
  // is not doubled by the transcript's " three" and " four". From the old end at 5 s the
  // transcript supplies the rest, without the leading spaces; " six" ends exactly at 7.0 and still
  // counts.
  EXPECT_EQ(texts, (std::vector<std::string>{"THREE FOUR", "five", "six"})) << shown.dump();
  // The render's outcome is not checked here, so its queue entry is withdrawn instead of waited
  // for.
  remove_waiting("rerender_clip", id);
}

TEST_F(ClipTrimTest, AnUnreadableTranscriptIsAnsweredInPlainWords) {
  const std::string id = add_clip();
  std::string job_id;
  {
    Session s;
    job_id = s.get_clip(id)->job_id;
  }
  // Cut off in the middle of a token: the file exists but does not parse, unlike a transcript that
  // was never made.
  test::write_file(job_work_dir(job_id) / "transcript.json", "{\"segments\": [tru");
  const auto r = client().Get(("/api/clips/" + id + "/words").c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // Compared in full, because the message has to name the very file to delete, given relative to
  // the work directory's parent.
  EXPECT_EQ(nlohmann::json::parse(r->body)["detail"],
            "The job's transcript cache work/" + job_id +
                "/transcript.json cannot be read; delete it to have it made again");
}
