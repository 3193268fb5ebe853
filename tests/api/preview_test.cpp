// The preview of a choice through the real server on loopback, made by the real ffmpeg, and
// compared with a frame of the clip rendered the ordinary way.
#include "app/api/preview.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/db.h"
#include "app/pipeline/captions.h"
#include "app/pipeline/render.h"
#include "app/utils/media_probe.h"
#include "support/http_fixture.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

class Preview : public test::LiveServerTest {
 protected:
  std::string job_id;
  std::shared_ptr<Clip> clip;
  // Times count from the start of the source, not of the clip, and must match the words in the
  // transcript written by SetUp(). Otherwise the preview and the comparison render would carry
  // different captions.
  std::vector<Word> words = {{1.2, 1.8, "Hello"}, {1.9, 2.6, "there"}};

  void SetUp() override {
    auto job = std::make_shared<Job>();
    job->filename = "talk.mp4";
    job->status = JobStatus::COMPLETED;
    job->source_path = (dir / "source.mp4").string();
    job_id = job->id;
    // The video is 640x360, so every framing has to turn a wide picture into a tall one.
    ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=size=640x360:rate=25:duration=4", "-c:v", "libx264",
                                 "-preset", "ultrafast", job->source_path}),
              0);
    clip = std::make_shared<Clip>();
    clip->job_id = job->id;
    clip->start_time = 1.0;
    clip->end_time = 3.0;
    Session s;
    s.add(job);
    s.add(clip);
    s.commit();
    Transcript t;
    t.segments.push_back({1.2, 2.6, " Hello there", {{1.2, 1.8, " Hello"}, {1.9, 2.6, " there"}}});
    fs::create_directories(settings.work_dir / job_id);
    test::write_file(settings.work_dir / job_id / "transcript.json", transcript_to_json(t));
  }

  httplib::Result preview(const std::string& query) {
    return client().Get(("/api/jobs/" + job_id + "/preview" + query).c_str());
  }

  // Gives the similarity of two pictures, where 1 means identical. The ffmpeg filter needs both
  // inputs to be the same size and writes its scores to a text file, from which the number after
  // "All:" is taken; stod stops at the space that follows it. A log without that label gives 0,
  // which fails a check for likeness.
  double ssim(const fs::path& a, const fs::path& b) {
    const fs::path log = dir / "ssim.log";
    EXPECT_EQ(test::run_command({"ffmpeg", "-v", "error", "-i", a.string(), "-i", b.string(),
                                 "-lavfi", "[0][1]ssim=stats_file=" + log.string(), "-f", "null",
                                 "-"}),
              0);
    const std::string stats = test::read_file(log);
    const size_t at = stats.find("All:");
    return at == std::string::npos ? 0 : std::stod(stats.substr(at + 4));
  }
};

TEST_F(Preview, IsTheFrameTheRenderMakesWithTheChosenLook) {
  const auto r = preview("?crop_mode=center_crop&caption_style=pop");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
  const fs::path still = dir / "still.jpg";
  test::write_file(still, r->body);
  // A JPEG is probed like a video with a single stream, so the picture's size is found in the
  // first one.
  const auto size = probe(still)["streams"][0];
  EXPECT_EQ(size["width"], 540);
  EXPECT_EQ(size["height"], 960);

  // The same clip rendered in full, at the moment the preview shows (the first word's middle).
  const fs::path ass = dir / "clip.ass";
  build_ass_subtitles(words, 1.0, 3.0, ass, 4, true, CaptionStyle::POP);
  const fs::path rendered = dir / "clip.mp4";
  render_clip(dir / "source.mp4", 1.0, 3.0, CropMode::CENTER_CROP, ass, rendered);
  const fs::path frame = dir / "frame.png";
  // The first word runs from 1.2 to 1.8, so its middle is 1.5 in the source, and 0.5 once the
  // clip's start of 1.0 is taken off. The frame is scaled to 540x960 to match the preview, as the
  // comparison requires.
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-ss", "0.5", "-i",
                               rendered.string(), "-frames:v", "1", "-vf", "scale=540:960",
                               frame.string()}),
            0);
  // The two pictures have been through different lossy encoders and scaling, so they can be close
  // but not equal.
  EXPECT_GT(ssim(still, frame), 0.85);

  // Another style shows other captions: the frames differ.
  const auto karaoke = preview("?crop_mode=center_crop&caption_style=karaoke");
  ASSERT_EQ(karaoke->status, 200);
  const fs::path other = dir / "other.jpg";
  test::write_file(other, karaoke->body);
  // The framing and the moment are the same, and only the small caption area differs. Two
  // different styles therefore still score high, and the bound has to sit just under 1.
  EXPECT_LT(ssim(still, other), 0.995);
  // Nothing is left behind.
  EXPECT_TRUE(fs::is_empty(settings.work_dir / job_id / "previews"));
}

TEST_F(Preview, EveryFramingAndTheJobsOwnChoices) {
  // The empty query sends no choice at all, and SetUp() sets none on the job either, so this case
  // must work from defaults.
  for (const char* query : {"", "?crop_mode=blur_pad", "?crop_mode=face_follow&caption_style=active_word"}) {
    const auto r = preview(query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << query << ": " << r->body;
    // FF D8 are the two bytes that begin every JPEG file.
    EXPECT_EQ(r->body.substr(0, 2), "\xFF\xD8") << query;
  }
}

TEST_F(Preview, RefusalsSayWhy) {
  const struct {
    std::string query;
    int status;
    std::string detail;
  } cases[] = {
      {"?crop_mode=sideways", 422, "crop_mode must be one of blur_pad, center_crop, face_follow"},
      {"?caption_style=loud", 422, "caption_style must be one of karaoke, active_word, pop"},
  };
  for (const auto& c : cases) {
    const auto r = preview(c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.query;
    EXPECT_EQ(nlohmann::json::parse(r->body)["detail"], c.detail);
  }
  EXPECT_EQ(client().Get("/api/jobs/no-such-job/preview")->status, 404);
  Session s;
  // The stored job is replaced by one without clips. Since preview() builds its address from
  // job_id, pointing that at the new job is enough to send the next request there.
  s.delete_job(job_id);
  auto job = std::make_shared<Job>();
  job_id = job->id;
  s.add(job);
  s.commit();
  const auto r = preview("");
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(nlohmann::json::parse(r->body)["detail"], "The job has no clips yet to preview");
}

}  // namespace
