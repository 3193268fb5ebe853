// The time-left estimate from kept stage speeds.
#include "app/worker/time_left.h"

#include <gtest/gtest.h>

#include <map>

using namespace tarnwick;

// Runs the estimator over a table of job states and compares each result with a hand-computed sum
// of the stages still ahead. Jobs that are pending, finished, failed or cancelled, and jobs with
// no known length or speeds, must give no estimate.
TEST(TimeLeftTest, AddsTheStagesStillAheadAtTheirMeasuredSpeeds) {
  // Speeds are seconds of work per second of media: for a 100 s source, 0.1 gives 10 s of audio
  // extraction and 2.0 gives 200 s of rendering. The whole-job render speed applies while no clips
  // exist yet, the per-clip one during rendering.
  const std::map<std::string, double> measured = {{STAGE_AUDIO, 0.1},
                                                  {STAGE_TRANSCRIBE, 0.5},
                                                  {STAGE_HIGHLIGHTS, 0.01},
                                                  {STAGE_RENDER, 1.0},
                                                  {STAGE_RENDER_ALL, 2.0}};
  // A stage missing from the map makes at() throw, so a new stage needs an entry here.
  const StageSpeeds all = [&](const char* s) -> std::optional<double> { return measured.at(s); };
  const StageSpeeds none = [](const char*) -> std::optional<double> { return std::nullopt; };

  auto clip = [](ClipStatus status, double seconds) {
    auto c = std::make_shared<Clip>();
    // Only the end is set, so the clip's length equals this value as long as its start defaults to
    // zero.
    c->end_time = seconds;
    c->status = status;
    return c;
  };
  struct Case {
    JobStatus status;
    long long progress;
    std::optional<double> length;
    std::vector<std::shared_ptr<Clip>> clips;
    StageSpeeds speeds;
    // Empty means that no estimate may be returned, which differs from zero seconds left.
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {JobStatus::PENDING, 0, 100.0, {}, all, std::nullopt},
      {JobStatus::EXTRACTING_AUDIO, 5, std::nullopt, {}, all, std::nullopt},
      {JobStatus::EXTRACTING_AUDIO, 15, 100.0, {}, all, 10 + 50 + 1 + 200},
      // 13 of the transcription step's 25 points done: 48 % of its 50 s left.
      {JobStatus::TRANSCRIBING, 43, 100.0, {}, all, 24 + 1 + 200},
      {JobStatus::FINDING_HIGHLIGHTS, 60, 100.0, {}, all, 1 + 200},
      {JobStatus::RENDERING,
       80,
       100.0,
       {clip(ClipStatus::COMPLETED, 30), clip(ClipStatus::RENDERING, 20),
        clip(ClipStatus::PENDING, 10)},
       all,
       30},
      {JobStatus::TRANSCRIBING, 30, 100.0, {}, none, std::nullopt},
      {JobStatus::COMPLETED, 100, 100.0, {}, all, std::nullopt},
      {JobStatus::FAILED, 40, 100.0, {}, all, std::nullopt},
      {JobStatus::CANCELLING, 40, 100.0, {}, all, std::nullopt},
      {JobStatus::CANCELLED, 40, 100.0, {}, all, std::nullopt},
  };
  for (const Case& c : cases) {
    Job job;
    job.status = c.status;
    job.progress = c.progress;
    job.duration_seconds = c.length;
    const auto got = estimate_seconds_left(job, c.clips, c.speeds);
    // Stops the test on a mismatch, so the dereferences below never touch an empty optional.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << to_text(c.status) << " " << c.progress;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-9) << to_text(c.status) << " " << c.progress;
    }
  }
}

// While the speech model downloads, its time is added and the whole transcription is still ahead.
TEST(TimeLeftTest, CountsAModelDownloadBeforeTheTranscription) {
  const StageSpeeds all = [](const char* s) -> std::optional<double> {
    // Zero keeps the other stages known but free, leaving only 0.5 * 100 = 50 s of transcription.
    return std::string(s) == STAGE_TRANSCRIBE ? 0.5 : 0.0;
  };
  Job job;
  job.status = JobStatus::TRANSCRIBING;
  // 30 is where the transcription step starts, so none of its 50 s is done.
  job.progress = 30;
  job.duration_seconds = 100.0;
  EXPECT_NEAR(*estimate_seconds_left(job, {}, all, 40.0), 40 + 50, 1e-9);
  EXPECT_NEAR(*estimate_seconds_left(job, {}, all), 50, 1e-9);
}
