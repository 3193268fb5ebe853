// The whole program end to end: the real tarnwick binary in packaged mode on loopback, the real
// ffmpeg, SQLite and pocketsphinx, and a highlight service of the test's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "support/http_fixture.h"
#include "support/http_test_server.h"

using namespace tarnwick;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// espeak-ng's voice as pocketsphinx hears it: "bullshit" is recognised reliably (at about
// 4.4-5.0 s), most other words only loosely.
constexpr const char* SPEECH = "Welcome to the show, my friends. Honestly, that is bullshit. Thank you all for watching.";

// The length of the video comes from the speech, since -shortest cuts the endless test picture
// there; the test below expects about 7.9 s.
fs::path make_talking_video(const fs::path& dir) {
  const fs::path wav = dir / "speech.wav";
  const fs::path video = dir / "talk.mp4";
  EXPECT_EQ(test::run_command({"espeak-ng", "-v", "en-us", "-s", "130", "-w", wav.string(), SPEECH}), 0);
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=15", "-i",
       wav.string(), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
       video.string()});
  return video;
}

// The defaults stand for a missing stream: without video the size stays 0x0, and without audio the
// codec name stays empty, so the caller's expectations fail.
struct Stream {
  int width = 0, height = 0;
  std::string video_codec, audio_codec;
  double duration = 0;
};

// Reduces the probe's JSON to what the test compares. With several streams of one kind the last
// one wins. The duration is the container's and arrives as a string, hence the stod.
Stream inspect(const fs::path& p) {
  const json doc = probe(p);
  Stream s;
  for (const auto& st : doc["streams"]) {
    if (st["codec_type"] == "video") {
      s.width = st["width"];
      s.height = st["height"];
      s.video_codec = st["codec_name"];
    } else if (st["codec_type"] == "audio") {
      s.audio_codec = st["codec_name"];
    }
  }
  s.duration = std::stod(doc["format"]["duration"].get<std::string>());
  return s;
}

}  // namespace

TEST(PipelineEndToEnd, UploadProcessPlayAndTrim) {
  test::TempDir media;
  const fs::path video = make_talking_video(media.path());

  // Two fixed moments; the second holds the swear word.
  std::atomic<int> service_calls{0};
  // Written by the handler on the server's thread and read by the test, so both sides take
  // seen_mutex.
  json seen_request;
  std::mutex seen_mutex;
  // The handler captures the counter, the request and the mutex by reference. The server is
  // declared after them and so is destroyed first; keep that order.
  test::HttpTestServer service([&](httplib::Server& s) {
    s.Post("/v1/highlights", [&](const httplib::Request& req, httplib::Response& res) {
      ++service_calls;
      {
        std::lock_guard lock(seen_mutex);
        seen_request = json::parse(req.body);
      }
      // The first moment ends at 3.0 s, well before the swear word at about 4.36 s, and so serves
      // as the clip that must stay without a quack.
      const json answer = {{"highlights",
                            {{{"start_time", 0.0}, {"end_time", 3.0}, {"title", "Welcome"},
                              {"reason", "The opening"}, {"virality_score", 61}},
                             {{"start_time", 3.6}, {"end_time", 7.6}, {"title", "Honestly"},
                              {"reason", "Strong words"}, {"virality_score", 88}}}}};
      res.set_content(answer.dump(), "application/json");
    });
  });

  test::PackagedTarnwick app;
  fs::copy(fs::path(TARNWICK_SOURCE_DIR) / "assets", app.bundle_dir() / "assets", fs::copy_options::recursive);
  fs::create_directories(app.data_dir());
  test::write_file(app.data_dir() / ".env",
                   "highlight_service_url=" + service.base() + "\nspeech_engine=pocketsphinx\n");
  app.start();
  auto client = app.client();
  client.set_read_timeout(60, 0);

  // Upload.
  const auto up = client.Post("/api/uploads", httplib::MultipartFormDataItems{
                                                  {"file", test::read_file(video), "My Talk.mp4", "video/mp4"}});
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  const std::string job_id = json::parse(up->body).at("job_id");

  // Follow the job as the front end does, by asking again.
  std::vector<long long> progress;
  json job;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = client.Get(("/api/jobs/" + job_id).c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    job = json::parse(r->body);
    // Stores a value only when it differs from the last one, so polls giving 0, 0, 10, 10, 100
    // leave 0, 10, 100. A step backwards is stored as well and then fails the is_sorted check, and
    // the size check counts changes rather than polls.
    if (progress.empty() || progress.back() != job["progress"]) progress.push_back(job["progress"]);
    if (job["status"] == "completed" || job["status"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(job["status"], "completed") << job.dump(2) << "\n" << app.server_log();
  EXPECT_EQ(job["filename"], "My Talk.mp4");
  EXPECT_EQ(job["current_step_label"], "Done");
  EXPECT_TRUE(job["error_message"].is_null()) << job["error_message"];
  EXPECT_NEAR(job["duration_seconds"].get<double>(), 7.9, 0.3);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << json(progress).dump();
  EXPECT_EQ(progress.back(), 100);
  EXPECT_GE(progress.size(), 3u) << "progress should be seen moving: " << json(progress).dump();
  EXPECT_EQ(service_calls, 1);
  {
    std::lock_guard lock(seen_mutex);
    // Compared exactly, not within a tolerance: the service must be told the same duration that
    // the job reports.
    EXPECT_EQ(seen_request["video_duration"], job["duration_seconds"]);
    EXPECT_FALSE(seen_request["transcript_segments"].empty());
  }

  const fs::path work = app.data_dir() / "work" / job_id;
  const std::string transcript = test::read_file(work / "transcript.json");
  // Stops here when the recognizer no longer hears the word, since the masking and quack checks
  // below would then fail for a reason of their own.
  ASSERT_NE(transcript.find("bullshit"), std::string::npos) << "recognition changed:\n" << transcript;

  ASSERT_EQ(job["clips"].size(), 2u);
  // The clips come in the order of the moments, not by score: 61 stands before 88.
  const json calm = job["clips"][0];
  const json rude = job["clips"][1];
  EXPECT_EQ(calm["title"], "Welcome");
  EXPECT_EQ(rude["virality_score"], 88);
  EXPECT_NE(rude["transcript_text"].get<std::string>().find("bullshit"), std::string::npos);

  // Both clips play from /outputs/ as 1080x1920 H.264 + AAC of their own length.
  const fs::path quack = fs::path(TARNWICK_SOURCE_DIR) / "assets" / "quack.mp3";
  // The quack and the clips are decoded to the same 16 kHz mono form, so that their samples can be
  // correlated directly.
  const auto quack_samples = test::decode_mono(quack, 16000);
  // Decoded sound by clip id, filled in the loop and compared with the quack after it.
  std::map<std::string, std::vector<float>> audio;
  for (const json& clip : {calm, rude}) {
    const std::string id = clip["id"];
    EXPECT_EQ(clip["status"], "completed");
    const auto r = client.Get(("/outputs/" + id + ".mp4").c_str());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "video/mp4");
    const fs::path got = media.path() / (id + ".mp4");
    test::write_file(got, r->body);
    const Stream s = inspect(got);
    EXPECT_EQ(s.width, 1080);
    EXPECT_EQ(s.height, 1920);
    EXPECT_EQ(s.video_codec, "h264");
    EXPECT_EQ(s.audio_codec, "aac");
    // For these moments that is 3.0 s for the calm clip and 4.0 s for the rude one. The tolerance
    // leaves room for a cut landing on whole frames and audio packets.
    EXPECT_NEAR(s.duration, clip["end_time"].get<double>() - clip["start_time"].get<double>(), 0.15);
    EXPECT_NE(test::read_file(work / (id + ".ass")).find("Dialogue: 0,"), std::string::npos);
    audio[id] = test::decode_mono(got, 16000);
  }
  // The swear word is masked in the captions and covered by the quack in the sound, which
  // starts 80 ms before the word.
  EXPECT_NE(test::read_file(work / (rude["id"].get<std::string>() + ".ass")).find("b*******"), std::string::npos);
  // The word is heard at about 4.36 s of the video and the clip starts at 3.6 s, so it lies 0.76 s
  // into the clip. With the 80 ms lead the quack should begin near 0.68 s, inside the searched
  // window of 0.46 to 0.96 s.
  const double word_start = 4.36 - 3.6;
  EXPECT_GT(test::best_correlation(audio[rude["id"]], quack_samples, word_start - 0.3, word_start + 0.2), 0.8);
  // The counter-check: the calm clip is searched over a wide range of offsets, so a quack laid
  // anywhere in it would show, not just one at a known place.
  EXPECT_LT(test::best_correlation(audio[calm["id"]], quack_samples, 0.0, 2.5), 0.5);

  // Two quick trims of the calm clip: both re-render, the second one's times win.
  const std::string calm_id = calm["id"];
  // Only the first answer can be held to "pending", because both clips of the job were completed
  // before that edit.
  bool first = true;
  for (const char* body : {R"({"start_time": 0.5, "end_time": 2.5})", R"({"start_time": 1.0, "end_time": 2.2})"}) {
    const auto r = client.Patch(("/api/clips/" + calm_id).c_str(), body, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // The answer is the clip as stored after the edit; by the second edit the worker may
    // already be rendering the first one.
    const std::string status = json::parse(r->body)["status"];
    if (first) {
      EXPECT_EQ(status, "pending");
    } else {
      EXPECT_TRUE(status == "pending" || status == "rendering") << status;
    }
    first = false;
  }
  // Holds the last length measured, so that a timeout reports what was really served.
  double rendered = 0;
  const auto trim_deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < trim_deadline) {
    const json clip = json::parse(client.Get(("/api/clips/" + calm_id).c_str())->body);
    // Completed alone is not enough: the render of the first trim may be what is seen, with a
    // length of 2.0 s. Polling goes on until the served file has the second trim's length, 2.2 -
    // 1.0 = 1.2 s.
    if (clip["status"] == "completed") {
      const auto r = client.Get(("/outputs/" + calm_id + ".mp4").c_str());
      const fs::path got = media.path() / "trimmed.mp4";
      test::write_file(got, r->body);
      rendered = inspect(got).duration;
      if (std::abs(rendered - 1.2) < 0.15) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NEAR(rendered, 1.2, 0.15);
  // Read again after the trims: re-rendering a clip must keep its title and leave the job
  // completed.
  const json after = json::parse(client.Get(("/api/jobs/" + job_id).c_str())->body);
  EXPECT_EQ(after["clips"][0]["title"], "Welcome");
  EXPECT_EQ(after["status"], "completed");

  EXPECT_EQ(app.shutdown(), 0);
}
