/*
 * Checks the JSON text that is built for jobs and clips. Small helpers turn records into text and
 * parse it again, so that members, order and values can be compared. Where parsing would hide a
 * difference, such as 5 against 5.0 or the spacing, the raw text is compared instead. The last
 * test also ties the three text builders together: the same job or clip must come out the same,
 * byte for byte, whether it stands alone, in a list or nested.
 */
#include "app/models/views.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace tarnwick;
using namespace std::chrono;

namespace {

using nlohmann::ordered_json;

// The views as a client reads them: parsed from the text the API sends.
ordered_json job_view(const Job& job) {
  // The list builder takes shared pointers, so the job is copied into one and the sole element is
  // taken back out. at(0) throws if the list comes back empty.
  return ordered_json::parse(job_list_text({std::make_shared<Job>(job)})).at(0);
}
ordered_json job_with_clips_view(const Job& job, const std::vector<std::shared_ptr<Clip>>& clips) {
  return ordered_json::parse(job_with_clips_text(job, clips));
}
ordered_json clip_view(const Clip& clip) { return ordered_json::parse(clip_read_text(clip)); }

// Needs ordered_json, which keeps members in the order they were parsed. The plain json type sorts
// its keys and would hide a changed order.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Views, JobReadMembersInOrderWithNullsAndNoSourcePath) {
  Job job;
  job.filename = "talk.mp4";
  job.source_path = "/secret/uploads/x.mp4";
  // One date has a fraction and the other has none, so both ISO forms appear in the expected text
  // below.
  job.created_at = DateTime{sys_days{year{2026} / January / 2}} + hours{3} + microseconds{7};
  job.updated_at = DateTime{sys_days{year{2026} / January / 2}} + hours{3};
  const auto j = job_view(job);
  // The list is compared whole, so an extra member fails as well as a missing one. That is what
  // keeps source_path out.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "filename", "status", "progress",
                                               "current_step_label", "error_message",
                                               "duration_seconds", "crop_mode", "created_at",
                                               "updated_at", "max_clips", "min_seconds",
                                               "max_seconds", "censor", "caption_style",
                                               "whisper_model", "speech_engine", "speech_model",
                                               "speech_notice"}));
  // Compared as raw text to fix what parsing drops: no spaces between tokens, and unset options
  // written as null and not left out. The id differs from job to job, so it is spliced in.
  EXPECT_EQ(job_list_text({std::make_shared<Job>(job)}), "[{\"id\":\"" + job.id +
                          "\",\"filename\":\"talk.mp4\",\"status\":\"pending\",\"progress\":0,"
                          "\"current_step_label\":\"Queued\",\"error_message\":null,"
                          "\"duration_seconds\":null,\"crop_mode\":\"blur_pad\","
                          "\"created_at\":\"2026-01-02T03:00:00.000007\","
                          "\"updated_at\":\"2026-01-02T03:00:00\",\"max_clips\":null,"
                          "\"min_seconds\":null,\"max_seconds\":null,\"censor\":null,"
                          "\"caption_style\":null,\"whisper_model\":null,\"speech_engine\":null,"
                          "\"speech_model\":null,\"speech_notice\":null}]");
  // An error message can go with a completed job, so the status must not decide whether the
  // message is shown.
  job.error_message = "1 of 3 clips failed";
  job.duration_seconds = 61.5;
  job.status = JobStatus::COMPLETED;
  const auto done = job_view(job);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["error_message"], "1 of 3 clips failed");
  EXPECT_EQ(done["duration_seconds"], 61.5);
  job.max_clips = 4;
  job.min_seconds = 7.5;
  job.max_seconds = 45;
  // A chosen false must come out as false and stay distinct from null, which stands for no choice.
  job.censor = false;
  job.caption_style = CaptionStyle::ACTIVE_WORD;
  job.crop_mode = CropMode::FACE_FOLLOW;
  const auto chosen = job_view(job);
  EXPECT_EQ(chosen["crop_mode"], "face_follow");
  EXPECT_EQ(chosen["max_clips"], 4);
  EXPECT_EQ(chosen["min_seconds"], 7.5);
  EXPECT_EQ(chosen["max_seconds"], 45.0);
  EXPECT_EQ(chosen["censor"], false);
  EXPECT_EQ(chosen["caption_style"], "active_word");
}

TEST(Views, JobWithClipsAppendsClipsInTheGivenOrder) {
  Job job;
  std::vector<std::shared_ptr<Clip>> clips;
  // A job without clips still has the member, as an empty array and not as null.
  EXPECT_EQ(job_with_clips_view(job, clips)["clips"], nlohmann::ordered_json::array());
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_shared<Clip>();
    c->job_id = job.id;
    c->title = "clip " + std::to_string(i);
    clips.push_back(c);
  }
  const auto j = job_with_clips_view(job, clips);
  EXPECT_EQ(keys(j).back(), "clips");
  // The 19 members of a job plus "clips".
  EXPECT_EQ(keys(j).size(), 20u);
  ASSERT_EQ(j["clips"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(j["clips"][i]["id"], clips[i]->id);
}

TEST(Views, ClipReadMembersInOrderWithoutDates) {
  Clip clip;
  clip.job_id = "j";
  clip.start_time = 12.5;
  clip.end_time = 40;
  clip.title = "A moment";
  clip.reason = "loud";
  clip.virality_score = 87;
  clip.transcript_text = "hello there";
  const auto j = clip_view(clip);
  // As an exact list, this also fails if a date member is added to the clip.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "job_id", "start_time", "end_time", "title",
                                               "reason", "virality_score", "transcript_text",
                                               "status", "output_path"}));
  EXPECT_EQ(j["output_path"], nullptr);
  // Number kinds are checked apart from values, because 87 and 87.0 compare equal once parsed.
  EXPECT_TRUE(j["start_time"].is_number_float());
  EXPECT_TRUE(j["virality_score"].is_number_integer());
  clip.output_path = "/data/outputs/" + clip.id + ".mp4";
  clip.status = ClipStatus::FAILED;
  EXPECT_EQ(clip_view(clip)["output_path"], *clip.output_path);
  EXPECT_EQ(clip_view(clip)["status"], "failed");
}

TEST(Views, TextHasShortestNumbersEscapedStringsAndNoInvalidUtf8) {
  Job job;
  job.filename = "Grüße \"x\"\n.mp4";
  // All 16 digits are needed to read the same double back, so a writer with fixed, shorter
  // precision fails.
  job.duration_seconds = 146.8760485316255;
  // This count of microseconds from the epoch is 2026-01-02T03:04:05.123456.
  job.created_at = DateTime{} + microseconds(1767323045123456);
  std::vector<std::shared_ptr<Clip>> clips;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_shared<Clip>();
    c->job_id = job.id;
    // With i = 0 the times are 0.0 and 1e-05, which covers the ".0" ending and the exponent form.
    // With i = 1 they are 0.1 and 1.00001.
    c->start_time = 0.1 * i;
    c->end_time = 1e-05 + i;
    c->title = "t\t" + std::to_string(i);
    // The byte 0xFF occurs nowhere in valid UTF-8, so it must be replaced by U+FFFD, seen below as
    // EF BF BD.
    c->transcript_text = std::string("bad\xff");
    // The first clip keeps its path unset, so null and a real path both occur in one text.
    if (i) c->output_path = "/o/" + c->id + ".mp4";
    clips.push_back(c);
  }
  const std::string text = job_with_clips_text(job, clips);
  // The last part ends in "}]}", which also fixes how the last clip, the array and the job close.
  for (const std::string& part :
       {std::string("\"filename\":\"Grüße \\\"x\\\"\\n.mp4\""),
        std::string("\"duration_seconds\":146.8760485316255,"),
        std::string("\"start_time\":0.0,\"end_time\":1e-05,\"title\":\"t\\t0\""),
        std::string("\"start_time\":0.1,\"end_time\":1.00001,"),
        std::string("\"transcript_text\":\"bad\xEF\xBF\xBD\""), std::string("\"output_path\":null}"),
        std::string("\"output_path\":\"/o/" + clips[2]->id + ".mp4\"}]}")})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin " << text;
  const ordered_json parsed = ordered_json::parse(text);
  ASSERT_EQ(parsed["clips"].size(), 3u);
  EXPECT_EQ(parsed["clips"][1]["start_time"], 0.1);
  // dump() without arguments writes compact JSON, and the parsed clip kept its member order, so
  // both texts must agree to the byte.
  EXPECT_EQ(clip_read_text(*clips[0]), parsed["clips"][0].dump());
  // Cutting the text before "clips" and closing it with an empty array shows that the job's part
  // does not depend on its clips.
  EXPECT_EQ(job_with_clips_text(job, {}), text.substr(0, text.find("\"clips\":")) + "\"clips\":[]}");

  auto other = std::make_shared<Job>(job);
  // The copy starts with the id of the first job, so it gets its own.
  other->id = new_id();
  other->error_message = "failed";
  other->max_clips = 20;
  other->min_seconds = 5;
  other->max_seconds = 179.5;
  other->censor = true;
  other->caption_style = CaptionStyle::POP;
  const std::string list = job_list_text({std::make_shared<Job>(job), other});
  // The job's members from the longer text, closed with a brace, must open the list exactly. The
  // comma after it belongs to the second job.
  const std::string first = "[" + text.substr(0, text.find(",\"clips\":")) + "},";
  EXPECT_EQ(list.substr(0, first.size()), first);
  const ordered_json jobs = ordered_json::parse(list);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1]["error_message"], "failed");
  EXPECT_EQ(jobs[1]["max_clips"], 20);
  EXPECT_EQ(jobs[1]["min_seconds"], 5.0);
  EXPECT_EQ(jobs[1]["max_seconds"], 179.5);
  EXPECT_EQ(jobs[1]["censor"], true);
  EXPECT_EQ(jobs[1]["caption_style"], "pop");
  // The parsed check above would accept 5 as well, so the ".0" is looked for in the text itself.
  EXPECT_NE(list.find("\"min_seconds\":5.0,\"max_seconds\":179.5,"), std::string::npos) << list;
  EXPECT_EQ(job_list_text({}), "[]");
}

}  // namespace
