// The Whisper model fetched on first use, through the real program: a stand-in for the Hugging
// Face Hub on loopback serves a tiny random-weight model (random weights give nonsense text; the
// path is what is checked), and the job shows the download as a step, says what it was heard
// with, and a restart finds the model in the cache. When the model cannot be had the job is
// transcribed with pocketsphinx and says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/http_fixture.h"
#include "support/http_test_server.h"
#include "support/hub_stand_in.h"

using namespace tarnwick;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::map<std::string, std::string> tiny_model_files() {
  std::map<std::string, std::string> files;
  for (const char* f : {"model.bin", "config.json", "vocabulary.json"})
    files[f] = test::read_file(fs::path(TARNWICK_TESTS_DIR) / "speech/data/ct2_tiny" / f);
  return files;
}

// The test picture has no end of its own, so -shortest is what stops the video when the speech
// stops. EXPECT only records a failed command, and the path is returned even then.
fs::path make_talk(const fs::path& dir) {
  const fs::path wav = dir / "speech.wav";
  EXPECT_EQ(test::run_command({"espeak-ng", "-v", "en-us", "-s", "130", "-w", wav.string(),
                               "Good evening. This is a short talk about rivers and bridges."}),
            0);
  const fs::path video = dir / "talk.mp4";
  EXPECT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=15", "-i",
                               wav.string(), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                               video.string()}),
            0);
  return video;
}

// What the tests judge a run by: the last answer polled for the job, null when the upload failed.
struct JobRun {
  json job;
  std::set<std::string> labels;  // every step label seen while it ran
};

// Uploads the video, then polls every 50 ms until the job is completed or failed, the program
// stops answering, or five minutes pass. It returns the last state seen without judging it, so
// callers must assert on the status first. A label shown for less than one poll can be missed.
JobRun run_job(test::PackagedTarnwick& app, const fs::path& video) {
  auto client = app.client();
  client.set_read_timeout(60, 0);
  JobRun out;
  const auto up = client.Post("/api/uploads", httplib::MultipartFormDataItems{
                                                  {"file", test::read_file(video), "talk.mp4", "video/mp4"}});
  EXPECT_TRUE(up && up->status == 200) << (up ? up->body : "no answer");
  // The EXPECT above does not stop the function, so this return is what keeps a missing answer
  // from being dereferenced below.
  if (!up || up->status != 200) return out;
  const std::string id = json::parse(up->body).at("job_id");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = client.Get(("/api/jobs/" + id).c_str());
    if (!r) break;
    out.job = json::parse(r->body);
    // Collected before the end check, so the label of the final state is in the set too.
    out.labels.insert(out.job["current_step_label"].get<std::string>());
    if (out.job["status"] == "completed" || out.job["status"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return out;
}

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answer is the same single moment whatever the transcript says, so the job can get its
    // clip even from the nonsense text of a random-weight model.
    service_ = std::make_unique<test::HttpTestServer>([](httplib::Server& s) {
      s.Post("/v1/highlights", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"highlights": [{"start_time": 0.0, "end_time": 2.0, "title": "Start",
                            "reason": "first words", "virality_score": 50}]})",
                        "application/json");
      });
    });
    fs::copy(fs::path(TARNWICK_SOURCE_DIR) / "assets", app_.bundle_dir() / "assets", fs::copy_options::recursive);
    video_ = make_talk(media_.path());
  }
  void configure(const std::string& extra) {
    test::write_file(app_.data_dir() / ".env", "highlight_service_url=" + service_->base() +
                                                   "\nwhisper_threads=1\nwhisper_model_size=tiny\n" + extra);
  }
  std::vector<std::string> env(const test::HubStandIn& hub) const {
    return {"HF_ENDPOINT=" + hub.endpoint(), "HF_HOME=" + (hf_home_.path()).string()};
  }

  // Members are destroyed in reverse order, so app_ goes before the highlight service and the
  // directories it works with. Keep app_ declared after them.
  test::TempDir media_, hf_home_;
  std::unique_ptr<test::HttpTestServer> service_;
  test::PackagedTarnwick app_;
  fs::path video_;
};

TEST_F(ModelDownload, FirstUseDownloadsAsAStepAndARestartFindsTheCache) {
  test::HubStandIn hub("Systran/faster-whisper-tiny", tiny_model_files());
  // The delay is three times the 50 ms poll in run_job, which gives the download step time to be
  // seen among the labels.
  hub.slow_down(std::chrono::milliseconds(150));
  configure("");
  app_.start(env(hub));

  const JobRun first = run_job(app_, video_);
  ASSERT_EQ(first.job["status"], "completed") << first.job.dump(2) << "\n" << app_.server_log();
  EXPECT_EQ(first.job["speech_engine"], "whisper");
  EXPECT_EQ(first.job["speech_model"], "tiny");
  EXPECT_TRUE(first.job["speech_notice"].is_null()) << first.job.dump(2);
  // The amount fetched changes from label to label, so only the fixed start and the total are
  // compared; rfind with position 0 is a starts-with test.
  bool download_shown = false;
  for (const std::string& label : first.labels)
    if (label.rfind("Downloading the speech model: ", 0) == 0) {
      download_shown = true;
      EXPECT_THAT(label, ::testing::EndsWith(" of 1 MB"));
    }
  EXPECT_TRUE(download_shown) << ::testing::PrintToString(first.labels);
  // The Hub's cache layout: the repository name with its slash turned into two dashes, then one
  // snapshot directory per commit. Snapshot entries are symlinks to the stored blobs, which is why
  // a plain file here would fail.
  const fs::path snapshot = hf_home_ / "hub" / "models--Systran--faster-whisper-tiny" / "snapshots" / hub.commit();
  EXPECT_TRUE(fs::is_symlink(snapshot / "model.bin"));

  auto client = app_.client();
  const auto sizes = client.Get("/api/speech_models");
  ASSERT_TRUE(sizes && sizes->status == 200);
  const json models = json::parse(sizes->body);
  EXPECT_EQ(models["default"], "tiny");
  // Just the size fetched above may be reported as on disk; the others still have to give a
  // download size.
  for (const json& m : models["models"]) {
    EXPECT_GT(m["download_mb"].get<int>(), 0);
    EXPECT_EQ(m["on_disk"].get<bool>(), m["name"] == "tiny") << m.dump();
  }

  // After a restart the model comes from the cache: nothing large is fetched again.
  EXPECT_EQ(app_.shutdown(), 0);
  // Counted after the shutdown, so the first run can no longer add to it. Small requests to the
  // hub stay allowed on the second start; only large bodies must not grow.
  const int large = hub.large_body_requests();
  app_.start(env(hub));
  const JobRun second = run_job(app_, video_);
  ASSERT_EQ(second.job["status"], "completed") << second.job.dump(2) << "\n" << app_.server_log();
  EXPECT_EQ(second.job["speech_engine"], "whisper");
  EXPECT_EQ(hub.large_body_requests(), large);
  // Not has no using declaration; it is found through the namespace of its argument, the
  // StartsWith matcher.
  for (const std::string& label : second.labels) EXPECT_THAT(label, Not(StartsWith("Downloading")));
}

// Offline, refused, damaged: the job is still transcribed, with pocketsphinx, and says why.
TEST_F(ModelDownload, WhenTheModelCannotBeHadPocketsphinxHearsItAndTheJobSaysSo) {
  test::HubStandIn hub("Systran/faster-whisper-tiny", tiny_model_files());
  // Set before the program starts. The files are served, but their announced checksum does not fit
  // them, which is the "damaged" case in the notice.
  hub.announce_wrong_checksum();
  configure("");
  app_.start(env(hub));
  const JobRun damaged = run_job(app_, video_);
  ASSERT_EQ(damaged.job["status"], "completed") << damaged.job.dump(2) << "\n" << app_.server_log();
  EXPECT_EQ(damaged.job["speech_engine"], "pocketsphinx");
  EXPECT_THAT(damaged.job["speech_notice"].get<std::string>(),
              HasSubstr("Transcribed with pocketsphinx, which is far less accurate than Whisper: the Whisper "
                        "model \"tiny\" could not be downloaded"));
  EXPECT_THAT(damaged.job["speech_notice"].get<std::string>(), HasSubstr("damaged"));
  // The rejected download must leave no snapshot. The second half of the test relies on this too,
  // because it uses the same cache directory and needs the model to be absent.
  EXPECT_FALSE(fs::exists(hf_home_ / "hub" / "models--Systran--faster-whisper-tiny" / "snapshots"));
  EXPECT_EQ(app_.shutdown(), 0);

  // The hub keeps running, so it is the setting, not an unreachable server, that must keep the
  // program from asking.
  configure("whisper_download=false\n");
  // Taken before the start, so requests made while starting count as well as those made for the
  // job.
  const int requests = hub.requests();
  app_.start(env(hub));
  const JobRun offline = run_job(app_, video_);
  ASSERT_EQ(offline.job["status"], "completed") << offline.job.dump(2) << "\n" << app_.server_log();
  EXPECT_EQ(offline.job["speech_engine"], "pocketsphinx");
  EXPECT_THAT(offline.job["speech_notice"].get<std::string>(),
              HasSubstr("is not on this computer and downloads are switched off (whisper_download)"));
  EXPECT_EQ(hub.requests(), requests) << "an offline program asked the hub";
}

}  // namespace
