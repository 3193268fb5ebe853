/*
 * Pins the text forms, generated ids and starting values of the job and clip records. Enum values
 * go to text and back, and points in time go one way, to ISO text. The tests share no state and
 * touch no files, so they can run in any order.
 */
#include "app/models/job.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace tarnwick;
using namespace std::chrono;

namespace {

TEST(Enumerations, TextValuesRoundTrip) {
  const std::vector<std::pair<JobStatus, std::string>> jobs = {
      {JobStatus::PENDING, "pending"},
      {JobStatus::EXTRACTING_AUDIO, "extracting_audio"},
      {JobStatus::TRANSCRIBING, "transcribing"},
      {JobStatus::FINDING_HIGHLIGHTS, "finding_highlights"},
      {JobStatus::RENDERING, "rendering"},
      {JobStatus::COMPLETED, "completed"},
      {JobStatus::FAILED, "failed"},
  };
  // Both directions are checked against the same literal, so a text changed in one converter but
  // not in the other still fails.
  for (const auto& [value, text] : jobs) {
    EXPECT_EQ(to_text(value), text);
    EXPECT_EQ(job_status_from_text(text), value);
  }
  const std::vector<std::pair<ClipStatus, std::string>> clips = {
      {ClipStatus::PENDING, "pending"},
      {ClipStatus::RENDERING, "rendering"},
      {ClipStatus::COMPLETED, "completed"},
      {ClipStatus::FAILED, "failed"},
  };
  for (const auto& [value, text] : clips) {
    EXPECT_EQ(to_text(value), text);
    EXPECT_EQ(clip_status_from_text(text), value);
  }
  EXPECT_EQ(to_text(CropMode::CENTER_CROP), "center_crop");
  EXPECT_EQ(to_text(CropMode::BLUR_PAD), "blur_pad");
  EXPECT_EQ(crop_mode_from_text("center_crop"), CropMode::CENTER_CROP);
  EXPECT_EQ(crop_mode_from_text("blur_pad"), CropMode::BLUR_PAD);
  // "PENDING" shows that case matters and "blur-pad" that a hyphen does not pass for an
  // underscore. Empty and unknown texts must throw, not fall back to a default value.
  for (const char* bad : {"PENDING", "", "blur-pad", "done"}) {
    EXPECT_THROW(job_status_from_text(bad), std::invalid_argument) << bad;
    EXPECT_THROW(crop_mode_from_text(bad), std::invalid_argument) << bad;
  }
}

TEST(DateTimes, IsoFormShowsMicrosecondsOnlyWhenNotZero) {
  // The base holds whole seconds, so the fraction comes from the added microseconds alone. It has
  // six digits when present: 1 gives .000001 and 500000 keeps its trailing zeros.
  const DateTime base = DateTime{sys_days{year{2026} / December / 15}} + hours{4} + minutes{51} +
                        seconds{34};
  struct Case {
    DateTime t;
    std::string iso;
  };
  const std::vector<Case> cases = {
      {base, "2026-12-15T04:51:34"},
      {base + microseconds{123456}, "2026-12-15T04:51:34.123456"},
      {base + microseconds{1}, "2026-12-15T04:51:34.000001"},
      {base + microseconds{500000}, "2026-12-15T04:51:34.500000"},
      {DateTime{sys_days{year{1970} / January / 1}}, "1970-01-01T00:00:00"},
      {DateTime{sys_days{year{2024} / February / 29}} + hours{23} + minutes{59} + seconds{59} +
           microseconds{999999},
       "2024-02-29T23:59:59.999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_iso(c.t), c.iso);
}

TEST(Ids, AreCanonicalVersionFourUuidsAndDistinct) {
  // The fixed 4 is the version digit, and [89ab] holds the variant bits. Upper-case hex digits do
  // not match.
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_id();
    ASSERT_TRUE(std::regex_match(id, uuid4)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so 2000 entries remain only if all the ids differ.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Records, DefaultsOfNewJobsAndClips) {
  // Taken before the job is built, so it is a lower bound for created_at.
  const auto before = utc_now();
  const Job job;
  const Clip clip;
  EXPECT_NE(job.id, Job().id);
  EXPECT_EQ(job.status, JobStatus::PENDING);
  EXPECT_EQ(job.progress, 0);
  EXPECT_EQ(job.current_step_label, "Queued");
  EXPECT_EQ(job.crop_mode, CropMode::BLUR_PAD);
  // The condition is true if either optional holds a value, so this one check needs both to be
  // unset.
  EXPECT_FALSE(job.error_message || job.duration_seconds);
  EXPECT_GE(job.created_at, before);
  EXPECT_LE(job.created_at - before, minutes{1});
  EXPECT_EQ(clip.status, ClipStatus::PENDING);
  EXPECT_EQ(clip.reason, "");
  EXPECT_EQ(clip.virality_score, 0);
  EXPECT_EQ(clip.transcript_text, "");
  EXPECT_FALSE(clip.output_path);
}

}  // namespace
