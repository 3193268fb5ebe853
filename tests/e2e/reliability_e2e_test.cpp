// The real program against what a user's machine does to it: keys typed in the terminal it was
// started from, and being killed outright (a crash, a power cut) at any moment of a job.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "support/http_fixture.h"
#include "support/http_test_server.h"

using namespace tarnwick;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// espeak-ng's voice as pocketsphinx hears it: "bullshit" is recognised reliably (at about
// 4.4-5.0 s).
constexpr const char* SPEECH =
    "Welcome to the show, my friends. Honestly, that is bullshit. Thank you all for watching.";

fs::path make_talking_video(const fs::path& dir) {
  const fs::path wav = dir / "speech.wav";
  const fs::path video = dir / "talk.mp4";
  EXPECT_EQ(
      test::run_command({"espeak-ng", "-v", "en-us", "-s", "130", "-w", wav.string(), SPEECH}), 0);
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=15", "-i",
       wav.string(), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
       video.string()});
  return video;
}

// A highlight service of the test's own, answering the same moments for every job.
class FixedHighlights {
 public:
  explicit FixedHighlights(json highlights)
      : answer_({{"highlights", std::move(highlights)}}), server_([this](httplib::Server& s) {
          s.Post("/v1/highlights", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(answer_.dump(), "application/json");
          });
        }) {}
  std::string base() const { return server_.base(); }

 private:
  json answer_;
  test::HttpTestServer server_;
};

json moment(double start, double end, const char* title) {
  return {{"start_time", start},
          {"end_time", end},
          {"title", title},
          {"reason", "r"},
          {"virality_score", 50}};
}

// The packaged program with the assets, pocketsphinx and the given highlight service.
void prepare(test::PackagedTarnwick& app, const std::string& service) {
  fs::copy(fs::path(TARNWICK_SOURCE_DIR) / "assets", app.bundle_dir() / "assets",
           fs::copy_options::recursive);
  fs::create_directories(app.data_dir());
  test::write_file(app.data_dir() / ".env",
                   "highlight_service_url=" + service + "\nspeech_engine=pocketsphinx\n");
}

std::string upload(httplib::Client& client, const fs::path& video) {
  const auto up = client.Post(
      "/api/uploads",
      httplib::MultipartFormDataItems{{"file", test::read_file(video), "talk.mp4", "video/mp4"}});
  if (!up || up->status != 200)
    throw std::runtime_error("upload failed: " + (up ? up->body : "no answer"));
  return json::parse(up->body).at("job_id");
}

// Polls the job until it is completed or failed; the last answer (empty when it never ended).
json wait_for_end(httplib::Client& client, const std::string& job_id, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto r = client.Get(("/api/jobs/" + job_id).c_str()); r && r->status == 200) {
      json job = json::parse(r->body);
      if (job["status"] == "completed" || job["status"] == "failed") return job;
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

double served_duration(httplib::Client& client, const std::string& clip_id,
                       const fs::path& scratch) {
  const auto r = client.Get(("/outputs/" + clip_id + ".mp4").c_str());
  if (!r || r->status != 200) return -1;
  const fs::path got = scratch / (clip_id + ".mp4");
  test::write_file(got, r->body);
  return get_duration_seconds(got);
}

}  // namespace

TEST(ReliabilityEndToEnd, KeysTypedInTheServersTerminalNeverReachTheMediaTools) {
  test::TempDir media;
  const fs::path video = make_talking_video(media.path());
  FixedHighlights service(json::array({moment(0.5, 3.5, "Opening")}));

  // The terminal, as far as the program can tell: a pipe full of "q", ffmpeg's key to stop.
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  const std::string typed(8192, 'q');
  ASSERT_EQ(write(keys[1], typed.data(), typed.size()), ssize_t(typed.size()));

  test::PackagedTarnwick app;
  prepare(app, service.base());
  app.set_stdin(keys[0]);
  app.start();
  close(keys[0]);
  auto client = app.client();
  const std::string job_id = upload(client, video);
  const json job = wait_for_end(client, job_id, 180s);
  close(keys[1]);

  ASSERT_EQ(job.value("status", ""), "completed") << job.dump(2) << app.server_log();
  ASSERT_EQ(job["clips"].size(), 1u);
  EXPECT_EQ(job["clips"][0]["status"], "completed");
  EXPECT_NEAR(get_duration_seconds(app.data_dir() / "work" / job_id / "audio.wav"), 7.9, 0.3);
  EXPECT_NEAR(served_duration(client, job["clips"][0]["id"], media.path()), 3.0, 0.1);
  app.shutdown();
}

TEST(ReliabilityEndToEnd, KilledAtRandomMomentsEveryJobEndsSettledAndClipsMatchTheirTimes) {
  test::TempDir media;
  const fs::path video = make_talking_video(media.path());
  // The second moment holds the swear word.
  FixedHighlights service(json::array({moment(0.0, 3.0, "Welcome"), moment(3.6, 7.6, "Honestly")}));

  test::PackagedTarnwick app;
  prepare(app, service.base());
  app.start();
  auto client = app.client();
  const std::vector<std::string> jobs = {upload(client, video), upload(client, video)};

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill moments drawn with seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(300, 4000);
  bool trimmed = false;
  for (int kill = 0; kill < 4; ++kill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    // A trim of the first clip as soon as there is one, so a re-render is caught too.
    if (!trimmed) {
      if (const auto r = client.Get(("/api/jobs/" + jobs[0]).c_str()); r && r->status == 200) {
        const json job = json::parse(r->body);
        if (!job["clips"].empty()) {
          const auto p =
              client.Patch(("/api/clips/" + job["clips"][0]["id"].get<std::string>()).c_str(),
                           R"({"start_time": 0.5, "end_time": 2.5})", "application/json");
          trimmed = p && p->status == 200;
        }
      }
    }
    app.kill_now();
    app.start();
  }

  for (const std::string& job_id : jobs) {
    const json job = wait_for_end(client, job_id, 240s);
    ASSERT_FALSE(job.empty()) << "job " << job_id << " never ended\n" << app.server_log();
    EXPECT_EQ(job["status"], "completed") << job.dump(2);
    ASSERT_EQ(job["clips"].size(), 2u) << job.dump(2);
    for (const json& clip : job["clips"]) {
      if (clip["status"] != "completed") {
        ADD_FAILURE() << "clip not completed: " << clip.dump(2);
        continue;
      }
      const std::string id = clip["id"];
      const double length = clip["end_time"].get<double>() - clip["start_time"].get<double>();
      EXPECT_NEAR(served_duration(client, id, media.path()), length, 0.1) << clip.dump(2);
    }
    // The swear word (at about 4.36 s) is covered by the quack, 80 ms before it starts.
    const json& rude = job["clips"][1];
    ASSERT_NE(rude["transcript_text"].get<std::string>().find("bullshit"), std::string::npos)
        << rude.dump(2);
    const auto quack =
        test::decode_mono(fs::path(TARNWICK_SOURCE_DIR) / "assets" / "quack.mp3", 16000);
    const auto clip =
        test::decode_mono(media.path() / (rude["id"].get<std::string>() + ".mp4"), 16000);
    const double word_start = 4.36 - 3.6;
    EXPECT_GT(test::best_correlation(clip, quack, word_start - 0.3, word_start + 0.2), 0.8);
  }
  app.shutdown();
}
