// A job through the real program with the Whisper engine: a tiny random-weight model (the
// CTranslate2 reference model of the speech tests) transcribes a generated talking video.
// Random weights give nonsense text; the form of the transcript is what is checked.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/utils/ffmpeg_utils.h"
#include "support/http_fixture.h"
#include "support/http_test_server.h"

using namespace tarnwick;
namespace fs = std::filesystem;
using nlohmann::json;

TEST(WhisperEndToEnd, AJobIsTranscribedWithTheWhisperEngine) {
  test::TempDir media;
  const fs::path wav = media.path() / "speech.wav";
  const fs::path video = media.path() / "talk.mp4";
  ASSERT_EQ(test::run_command({"espeak-ng", "-v", "en-us", "-s", "130", "-w", wav.string(),
                               "Good evening. This is a short talk about rivers, bridges and the weather."}),
            0);
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=15", "-i", wav.string(), "-c:v",
       "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", video.string()});

  test::HttpTestServer service([&](httplib::Server& s) {
    s.Post("/v1/highlights", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"highlights": [{"start_time": 0.0, "end_time": 2.0, "title": "Start",
                          "reason": "first words", "virality_score": 50}]})",
                      "application/json");
    });
  });

  test::PackagedTarnwick app;
  fs::copy(fs::path(TARNWICK_SOURCE_DIR) / "assets", app.bundle_dir() / "assets", fs::copy_options::recursive);
  const fs::path model = app.data_dir() / "models" / "tiny-random";
  fs::create_directories(model);
  for (const char* f : {"model.bin", "config.json", "vocabulary.json"})
    fs::copy_file(fs::path(TARNWICK_TESTS_DIR) / "speech/data/ct2_tiny" / f, model / f);
  test::write_file(app.data_dir() / ".env", "highlight_service_url=" + service.base() +
                                                "\nspeech_engine=whisper\nwhisper_threads=1\nwhisper_model_size=" +
                                                model.string() + "\n");
  app.start();
  auto client = app.client();
  client.set_read_timeout(60, 0);
  const auto up = client.Post("/api/uploads", httplib::MultipartFormDataItems{
                                                  {"file", test::read_file(video), "talk.mp4", "video/mp4"}});
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  const std::string job_id = json::parse(up->body).at("job_id");

  json job;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = client.Get(("/api/jobs/" + job_id).c_str());
    ASSERT_TRUE(r);
    job = json::parse(r->body);
    if (job["status"] == "completed" || job["status"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(job["status"], "completed") << job.dump(2) << "\n" << app.server_log();
  EXPECT_NE(app.server_log().find("transcription: using the whisper engine"), std::string::npos) << app.server_log();

  const double duration = job["duration_seconds"];
  const json transcript = json::parse(test::read_file(app.data_dir() / "work" / job_id / "transcript.json"));
  ASSERT_FALSE(transcript["segments"].empty()) << transcript.dump(2);
  double last = 0;
  size_t words = 0;
  for (const json& s : transcript["segments"]) {
    const double start = s["start"], end = s["end"];
    EXPECT_LE(last, start);
    EXPECT_LE(start, end);
    EXPECT_LE(end, duration + 0.05);
    double word_last = start;
    for (const json& w : s["words"]) {
      EXPECT_LE(word_last, w["start"].get<double>());
      EXPECT_LE(w["start"].get<double>(), w["end"].get<double>());
      EXPECT_LE(w["end"].get<double>(), end);
      word_last = w["end"];
      ++words;
    }
    last = end;
  }
  EXPECT_GT(words, 0u) << transcript.dump(2);
}
