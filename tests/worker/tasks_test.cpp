// process_video and rerender_clip called directly on the test's thread, against a real SQLite
// file, the real ffmpeg and a highlight service on loopback. The transcript cache is seeded
// where recognition itself is not what a test is about.
#include "app/worker/tasks.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/db.h"
#include "app/utils/ffmpeg_utils.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_scratch_settings(dir.path());
    saved_bundle_ = BUNDLE_DIR;
    BUNDLE_DIR = TARNWICK_SOURCE_DIR;
    settings.speech_engine = "pocketsphinx";
    init_db();
    service_ = std::make_unique<test::HttpTestServer>([this](httplib::Server& s) {
      s.Post("/v1/highlights", [this](const httplib::Request&, httplib::Response& res) {
        ++service_calls;
        res.set_content(answer.dump(), "application/json");
      });
    });
    settings.highlight_service_url = service_->base();
  }
  void TearDown() override { BUNDLE_DIR = saved_bundle_; }

  // A small test pattern with a tone, `seconds` long.
  fs::path make_video(double seconds) {
    const fs::path p = dir / "source.mp4";
    const std::string d = std::to_string(seconds);
    EXPECT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=s=160x120:r=15:d=" + d, "-f", "lavfi", "-i",
                                 "sine=f=440:d=" + d, "-c:v", "libx264", "-preset", "ultrafast",
                                 "-c:a", "aac", "-shortest", p.string()}),
              0);
    return p;
  }

  std::string add_job(const fs::path& source) {
    Session s;
    auto job = std::make_shared<Job>();
    job->filename = "talk.mp4";
    job->source_path = source.string();
    s.add(job);
    s.commit();
    return job->id;
  }

  void seed_transcript(const std::string& job_id, const Transcript& t) {
    test::write_file(_job_dir(job_id) / "transcript.json", transcript_to_json(t));
  }

  static Transcript swearing_transcript() {
    Transcript t;
    t.segments.push_back({0.2, 2.6, " Well damn that was fast.",
                          {{0.2, 0.5, " Well"}, {0.6, 1.0, " damn"}, {1.1, 1.4, " that"},
                           {1.5, 1.8, " was"}, {1.9, 2.4, " fast."}}});
    return t;
  }

  static nlohmann::json highlight(double start, double end, const std::string& title) {
    return {{"start_time", start}, {"end_time", end}, {"title", title}, {"reason", "r"},
            {"virality_score", 50}};
  }

  test::TempDir dir;
  nlohmann::json answer = {{"highlights", nlohmann::json::array()}};
  std::atomic<int> service_calls{0};

 private:
  std::unique_ptr<test::HttpTestServer> service_;
  fs::path saved_bundle_;
};

}  // namespace

TEST_F(TasksTest, MissingJobEndsQuietly) {
  EXPECT_NO_THROW(process_video("no-such-job"));
  EXPECT_NO_THROW(rerender_clip("no-such-clip"));
  EXPECT_EQ(service_calls, 0);
}

TEST_F(TasksTest, UnreadableSourceFailsAtTheFirstStep) {
  const fs::path bogus = dir / "not-a-video.mp4";
  test::write_file(bogus, "this is text, not a video");
  const std::string id = add_job(bogus);
  EXPECT_ANY_THROW(process_video(id));
  Session s;
  const auto job = s.get_job(id);
  EXPECT_EQ(job->status, JobStatus::FAILED);
  EXPECT_EQ(job->progress, 5);
  EXPECT_EQ(job->current_step_label, "Extracting Audio");
  ASSERT_TRUE(job->error_message);
  // The message first, then the diagnostic whose last line names the failure's kind.
  EXPECT_EQ(job->error_message->rfind("Command failed (", 0), 0u) << *job->error_message;
  EXPECT_NE(job->error_message->find("tarnwick::FFmpegError: Command failed"), std::string::npos);
}

TEST_F(TasksTest, UnreachableServiceFailsAfterTheCachesAreWritten) {
  const std::string id = add_job(make_video(2));
  seed_transcript(id, swearing_transcript());
  settings.highlight_service_url = "http://127.0.0.1:1";
  EXPECT_ANY_THROW(process_video(id));
  Session s;
  const auto job = s.get_job(id);
  EXPECT_EQ(job->status, JobStatus::FAILED);
  EXPECT_EQ(job->progress, 60);
  EXPECT_EQ(job->current_step_label, "Finding Highlights");
  EXPECT_NE(job->error_message->find("unreachable at http://127.0.0.1:1"), std::string::npos);
  for (const char* f : {"audio.wav", "energy.json", "transcript.json"})
    EXPECT_TRUE(fs::exists(settings.work_dir / id / f)) << f;
}

TEST_F(TasksTest, CompletesWithCensoredClipAndReusesCachesOnASecondRun) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  answer["highlights"] = {highlight(0.0, 2.8, "Well damn"), highlight(1.0, 2.0, "That was")};

  process_video(id);
  {
    Session s;
    const auto job = s.get_job(id);
    EXPECT_EQ(job->status, JobStatus::COMPLETED);
    EXPECT_EQ(job->progress, 100);
    EXPECT_EQ(job->current_step_label, "Done");
    EXPECT_FALSE(job->error_message);
    ASSERT_TRUE(job->duration_seconds);
    EXPECT_NEAR(*job->duration_seconds, 3.0, 0.2);
    const auto clips = s.clips_of_job(id);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0]->title, "Well damn");
    EXPECT_EQ(clips[0]->transcript_text, "Well damn that was fast.");
    EXPECT_EQ(clips[1]->transcript_text, "that was");
    for (const auto& c : clips) {
      EXPECT_EQ(c->status, ClipStatus::COMPLETED);
      ASSERT_TRUE(c->output_path);
      EXPECT_EQ(*c->output_path, fs::absolute(settings.output_dir / (c->id + ".mp4")).string());
      EXPECT_TRUE(fs::exists(*c->output_path));
      EXPECT_FALSE(fs::exists(settings.work_dir / id / (c->id + "_censored.mp4")));
    }
    // The caption masks the word the audio pass covered.
    EXPECT_NE(test::read_file(settings.work_dir / id / (clips[0]->id + ".ass")).find("d***"),
              std::string::npos);
  }
  const auto highlights = nlohmann::json::parse(test::read_file(settings.work_dir / id / "highlights.json"));
  EXPECT_EQ(highlights.size(), 2u);

  struct stat before {};
  ASSERT_EQ(stat((settings.work_dir / id / "audio.wav").c_str(), &before), 0);
  process_video(id);
  struct stat after {};
  ASSERT_EQ(stat((settings.work_dir / id / "audio.wav").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(service_calls, 2);
  Session s;
  EXPECT_EQ(s.clips_of_job(id).size(), 4u);
}

TEST_F(TasksTest, NoHighlightsCompletesWithoutClips) {
  const std::string id = add_job(make_video(2));
  seed_transcript(id, Transcript{});
  process_video(id);
  Session s;
  EXPECT_EQ(s.get_job(id)->status, JobStatus::COMPLETED);
  EXPECT_EQ(s.get_job(id)->progress, 100);
  EXPECT_TRUE(s.clips_of_job(id).empty());
}

TEST_F(TasksTest, AFailedClipLeavesTheJobCompletedWithItsError) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  answer["highlights"] = {highlight(0.0, 0.9, "Fine"), highlight(0.0, 2.8, "Censored")};
  const fs::path empty_bundle = dir / "bundle-without-assets";
  fs::create_directories(empty_bundle);
  BUNDLE_DIR = empty_bundle;  // the quack sound is missing, so the censor pass fails

  process_video(id);
  Session s;
  const auto job = s.get_job(id);
  const auto clips = s.clips_of_job(id);
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(job->status, JobStatus::COMPLETED);
  EXPECT_EQ(clips[0]->status, ClipStatus::COMPLETED);  // "Well" alone holds no profanity
  EXPECT_EQ(clips[1]->status, ClipStatus::FAILED);
  EXPECT_FALSE(clips[1]->output_path);
  ASSERT_TRUE(job->error_message);
  EXPECT_EQ(job->error_message->rfind("Clip " + clips[1]->id + " render failed: ", 0), 0u);
  // The uncensored render stays in place.
  EXPECT_TRUE(fs::exists(settings.output_dir / (clips[1]->id + ".mp4")));
}

TEST_F(TasksTest, RerenderUsesTheStoredTimesAndKeepsTheJobsError) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  answer["highlights"] = {highlight(0.0, 2.8, "Clip")};
  process_video(id);

  std::string clip_id;
  {
    Session s;
    auto job = s.get_job(id);
    job->error_message = "an earlier failure";
    auto clip = s.clips_of_job(id).at(0);
    clip->start_time = 1.0;
    clip->end_time = 2.5;
    clip->status = ClipStatus::PENDING;
    s.commit();
    clip_id = clip->id;
  }
  rerender_clip(clip_id);
  Session s;
  const auto clip = s.get_clip(clip_id);
  EXPECT_EQ(clip->status, ClipStatus::COMPLETED);
  EXPECT_EQ(clip->title, "Clip");
  EXPECT_EQ(s.get_job(id)->error_message, "an earlier failure");
  EXPECT_NEAR(get_duration_seconds(*clip->output_path), 1.5, 0.1);
}

TEST_F(TasksTest, RerenderWithoutTranscriptLeavesTheClipPending) {
  const std::string id = add_job(make_video(1));
  std::string clip_id;
  {
    Session s;
    auto clip = std::make_shared<Clip>();
    clip->job_id = id;
    clip->title = "t";
    clip->end_time = 1;
    s.add(clip);
    s.commit();
    clip_id = clip->id;
  }
  EXPECT_ANY_THROW(rerender_clip(clip_id));
  Session s;
  EXPECT_EQ(s.get_clip(clip_id)->status, ClipStatus::PENDING);
}
