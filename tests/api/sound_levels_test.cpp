// The sound-level strip's data, from a WAV made by the real ffmpeg, through the real server.
#include "app/api/sound_levels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/db.h"
#include "support/http_fixture.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Puts a job in the store and a three-second WAV in its work folder under the name audio.wav,
// where the server looks for it. Each second has its own loudness, so the expected level at a
// given time can be worked out by hand.
class SoundLevelsTest : public test::LiveServerTest {
 protected:
  std::string job_id;
  void SetUp() override {
    auto job = std::make_shared<Job>();
    job_id = job->id;
    Session s;
    s.add(job);
    s.commit();
    fs::create_directories(settings.work_dir / job_id);
    // One second of silence, one of a loud tone, one of a tone 20 dB quieter.
    ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "aevalsrc='if(lt(t,1),0,if(lt(t,2),0.9,0.09))*sin(2*PI*440*t)':"
                                 "s=16000:d=3",
                                 "-ac", "1", "-acodec", "pcm_s16le",
                                 (settings.work_dir / job_id / "audio.wav").string()}),
              0);
  }
};

TEST_F(SoundLevelsTest, FollowTheLoudnessAndStayInsideTheFile) {
  // The range asked for reaches far outside the sound at both ends. It is cut to 0 to 3 seconds,
  // which at a step of 0.1 gives 30 levels.
  const auto r = client().Get(("/api/jobs/" + job_id + "/levels?start=-30&end=40").c_str());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto body = nlohmann::json::parse(r->body);
  EXPECT_EQ(body["start"], 0.0);
  EXPECT_EQ(body["step"], 0.1);
  const auto levels = body["levels"].get<std::vector<double>>();
  ASSERT_EQ(levels.size(), 30u);
  // Entries 5, 15 and 25 lie at about 0.5, 1.5 and 2.5 seconds, the middle of each part and well
  // away from the changes. The scale runs over 60 dB: a sine with peak 0.9 has an RMS of 0.9 /
  // 1.414 = 0.636, or -3.9 dBFS, which gives 1 - 3.9 / 60 = 0.935.
  EXPECT_EQ(levels[5], 0.0);                 // silence
  EXPECT_NEAR(levels[15], 1 - 3.9 / 60, 0.02);  // 0.9 of full scale, a sine: about -3.9 dBFS
  EXPECT_NEAR(levels[25], 1 - 23.9 / 60, 0.02);
}

TEST_F(SoundLevelsTest, ALongRangeHasAtMostTwelveHundredLevels) {
  const SoundLevels l = sound_levels(settings.work_dir / job_id / "audio.wav", 0, 3);
  EXPECT_EQ(l.levels.size(), 30u);
  // Long sources: the step grows instead of the list.
  fs::path wav = dir / "long.wav";
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "anullsrc=r=16000:cl=mono", "-t", "300", "-acodec", "pcm_s16le",
                               wav.string()}),
            0);
  const SoundLevels long_one = sound_levels(wav, 0, 300);
  EXPECT_LE(long_one.levels.size(), 1200u);
  // At the usual step of 0.1, 300 seconds would need 3000 levels. Held to 1200, the step becomes
  // 300 / 1200 = 0.25.
  EXPECT_DOUBLE_EQ(long_one.step, 0.25);
}

TEST_F(SoundLevelsTest, RefusalsSayWhy) {
  // In turn: the end is missing, the start is not a number, and the end comes before the start.
  const struct {
    std::string query;
    int status;
  } cases[] = {{"?start=1", 422}, {"?start=a&end=2", 422}, {"?start=2&end=1", 422}};
  for (const auto& c : cases)
    EXPECT_EQ(client().Get(("/api/jobs/" + job_id + "/levels" + c.query).c_str())->status, c.status)
        << c.query;
  EXPECT_EQ(client().Get("/api/jobs/nope/levels?start=0&end=1")->status, 404);
  // The job itself stays, so the answer changes from 404 for an unknown job to 409 for a known one
  // whose sound is not there.
  fs::remove(settings.work_dir / job_id / "audio.wav");
  EXPECT_EQ(client().Get(("/api/jobs/" + job_id + "/levels?start=0&end=1").c_str())->status, 409);
}

}  // namespace
