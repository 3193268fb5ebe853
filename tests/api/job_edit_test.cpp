// PATCH /api/jobs/{id}: a new framing or caption style, and the job's clips rendered again,
// through a real server on loopback with real renders.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/config.h"
#include "app/db.h"
#include "app/utils/atomic_file.h"
#include "app/utils/media_probe.h"
#include "app/worker/queue.h"
#include "app/worker/tasks.h"
#include "support/http_fixture.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Each test starts from the state a finished job leaves behind: a source video, a completed clip
// with its file, and a cached transcript. Edits then go through the HTTP route, while results are
// read back over HTTP or from the database.
class JobEditTest : public test::LiveServerTest {
 protected:
  // A finished job over a real 2-second video with one rendered clip and a transcript cache.
  std::pair<std::string, std::string> add_finished_job() {
    // The re-render reads this source, so it has to be a real video with sound. At 640x360 it is
    // landscape, unlike the 1080x1920 clip expected later.
    const fs::path source = dir.path() / "source.mp4";
    EXPECT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=s=640x360:r=25:d=2", "-f", "lavfi", "-i",
                                 "sine=d=2", "-c:v", "libx264", "-preset", "ultrafast",
                                 "-shortest", source.string()}),
              0);
    Session s;
    auto job = std::make_shared<Job>();
    job->filename = "a.mp4";
    job->source_path = source.string();
    job->status = JobStatus::COMPLETED;
    job->duration_seconds = 2.0;
    auto clip = std::make_shared<Clip>();
    clip->job_id = job->id;
    clip->start_time = 0.0;
    clip->end_time = 1.0;
    clip->title = "Title";
    clip->status = ClipStatus::COMPLETED;
    const fs::path output = settings.output_dir / (clip->id + ".mp4");
    // Plain text stands where the old render would be. It cannot be probed as a video, so a
    // successful probe later proves that the file was replaced.
    test::write_file(output, "the previous render");
    clip->output_path = output.string();
    s.add(job);
    s.add(clip);
    s.commit();
    // The cached transcript has no segments, so the clip has no words to caption.
    write_file_atomically(job_work_dir(job->id) / "transcript.json", transcript_to_json({}));
    return {job->id, clip->id};
  }
  httplib::Result patch(const std::string& id, const std::string& body) {
    return client().Patch(("/api/jobs/" + id).c_str(), body, "application/json");
  }
};

}  // namespace

TEST_F(JobEditTest, NewFramingIsStoredAndEveryClipRendersAgain) {
  const auto [job_id, clip_id] = add_finished_job();
  const auto r = patch(job_id, R"({"crop_mode": "center_crop", "caption_style": "pop"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto body = nlohmann::json::parse(r->body);
  EXPECT_EQ(body["crop_mode"], "center_crop");
  EXPECT_EQ(body["caption_style"], "pop");
  ASSERT_EQ(body["clips"].size(), 1u);
  // The worker may already have picked the clip up, so the status can be pending or rendering; the
  // test merely requires that it has left completed.
  EXPECT_NE(body["clips"][0]["status"], "completed");

  // Until the new file is complete the previous one stays; then the new one replaces it.
  const fs::path output = settings.output_dir / (clip_id + ".mp4");
  std::string status;
  // At most 600 rounds with 100 ms of sleep each, so about a minute before the test gives up.
  for (int i = 0; i < 600 && status != "completed" && status != "failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // `status` still holds the answer of the previous round and is empty in the first one. The old
    // file is thus required for as long as rendering has not been seen.
    if (status != "rendering" && status != "completed") {
      EXPECT_TRUE(fs::exists(output));
    }
    const auto got = client().Get(("/api/clips/" + clip_id).c_str());
    ASSERT_TRUE(got);
    status = nlohmann::json::parse(got->body)["status"];
  }
  ASSERT_EQ(status, "completed") << Session().get_job(job_id)->error_message.value_or("");
  // The 640x360 source must come out as a portrait frame of 1080x1920.
  const auto doc = probe(output);
  EXPECT_EQ(doc["streams"][0]["width"], 1080);
  EXPECT_EQ(doc["streams"][0]["height"], 1920);
  Session s;
  EXPECT_EQ(s.get_job(job_id)->caption_style, CaptionStyle::POP);
}

TEST_F(JobEditTest, RefusalsChangeNothing) {
  const auto [job_id, clip_id] = add_finished_job();
  struct Case {
    std::string id, body;
    int status;
    std::string detail_start;
  };
  // Two cases pair a valid crop_mode with a refused member. They show that the whole body is
  // checked before anything is stored, since the job must still have its old framing at the end.
  const Case cases[] = {
      {job_id, R"({"crop_mode": "zoom"})", 422, "crop_mode:"},
      {job_id, R"({"caption_style": 3})", 422, "caption_style:"},
      {job_id, R"({"crop_mode": "face_follow", "caption_style": "comic"})", 422, "caption_style:"},
      {job_id, R"({})", 422, "crop_mode:"},
      {job_id, "not json", 422, ""},
      {"no-such-job", R"({"crop_mode": "face_follow"})", 404, "Job not found"},
      // The clips exist: their number and lengths were chosen when the video was processed.
      {job_id, R"({"max_clips": 3})", 422, "max_clips: the clips are chosen"},
      {job_id, R"({"min_seconds": 10, "crop_mode": "center_crop"})", 422, "min_seconds:"},
      {job_id, R"({"max_seconds": 30})", 422, "max_seconds:"},
      {job_id, R"({"censor": "no"})", 422, "censor:"},
  };
  for (const Case& c : cases) {
    const auto r = patch(c.id, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    // Dumping the detail gives text whether it is a string or a structured value, so one search
    // serves all cases.
    const std::string detail = nlohmann::json::parse(r->body).at("detail").dump();
    EXPECT_NE(detail.find(c.detail_start), std::string::npos) << detail;
  }
  Session s;
  const auto job = s.get_job(job_id);
  // BLUR_PAD and an unset caption style are what the job was created with, so no refused request
  // left a partial change.
  EXPECT_EQ(job->crop_mode, CropMode::BLUR_PAD);
  EXPECT_FALSE(job->caption_style.has_value());
  EXPECT_EQ(s.get_clip(clip_id)->status, ClipStatus::COMPLETED);
}

TEST_F(JobEditTest, CensoringIsAppliedAndAChangeToWhatIsAlreadyThereRendersNothing) {
  const auto [job_id, clip_id] = add_finished_job();
  // What the job shows already (the default framing): stored as it is, nothing rendered.
  for (const char* same : {R"({"crop_mode": "blur_pad"})", R"({"censor": null, "crop_mode": "blur_pad"})"}) {
    const auto r = patch(job_id, same);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(nlohmann::json::parse(r->body)["clips"][0]["status"], "completed") << same;
  }
  // Both requests were accepted with 200, yet the revision is still 0: naming the current framing,
  // or a null censor on a job that has none set, does not count as a change.
  EXPECT_EQ(Session().get_clip(clip_id)->revision, 0);

  const auto r = patch(job_id, R"({"censor": false})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto body = nlohmann::json::parse(r->body);
  EXPECT_EQ(body["censor"], false);
  EXPECT_NE(body["clips"][0]["status"], "completed");
  // The render runs in the background, so its outcome can be read from the database once the queue
  // is empty.
  wait_until_idle();
  Session s;
  EXPECT_EQ(s.get_job(job_id)->censor, false);
  const auto clip = s.get_clip(clip_id);
  EXPECT_EQ(clip->status, ClipStatus::COMPLETED) << s.get_job(job_id)->error_message.value_or("");
  // Exactly one step up from 0: the single real change caused one new revision, and the two
  // earlier requests added none.
  EXPECT_EQ(clip->revision, 1);
}
