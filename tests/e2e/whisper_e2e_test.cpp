// A job through the real program with the Whisper engine: a tiny random-weight model (the
// CTranslate2 reference model of the speech tests) transcribes a generated talking video.
// Random weights give nonsense text; the form of the transcript is what is checked.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <thread>
#include <vector>

#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "support/http_fixture.h"
#include "support/http_test_server.h"

using namespace tarnwick;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What one job leaves behind for the checks. The JSON members stay null and the log empty when the
// upload fails; `transcript` also stays null when the job wrote no transcript file.
struct WhisperRun {
  json job;
  json transcript;
  std::string log;
};

// espeak-ng speaks `phrases` with `silence_seconds` of silence between them, over a test pattern.
fs::path make_talk(const fs::path& dir, const std::vector<std::string>& phrases, double silence_seconds) {
  // The sox command grows with the loop: inputs first, output last, and sox joins several inputs
  // end to end. Two phrases give "sox phrase0.wav gap1.wav phrase1.wav speech.wav"; a single
  // phrase gets no gap, so `silence_seconds` then has no effect.
  std::vector<std::string> sox = {"sox"};
  for (size_t i = 0; i < phrases.size(); ++i) {
    const fs::path wav = dir / ("phrase" + std::to_string(i) + ".wav");
    EXPECT_EQ(test::run_command({"espeak-ng", "-v", "en-us", "-s", "130", "-w", wav.string(), phrases[i]}), 0);
    if (i > 0) {
      const fs::path gap = dir / ("gap" + std::to_string(i) + ".wav");
      // The gap is 22050 Hz mono like espeak-ng's output, because sox joins only inputs of the
      // same rate and channel count.
      EXPECT_EQ(test::run_command({"sox", "-n", "-r", "22050", "-c", "1", gap.string(), "trim", "0",
                                   std::to_string(silence_seconds)}),
                0);
      sox.push_back(gap.string());
    }
    sox.push_back(wav.string());
  }
  const fs::path wav = dir / "speech.wav";
  sox.push_back(wav.string());
  EXPECT_EQ(test::run_command(sox), 0);
  const fs::path video = dir / "talk.mp4";
  // The test pattern has no end of its own; -shortest stops the video where the speech ends.
  run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=15", "-i", wav.string(), "-c:v",
       "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", video.string()});
  return video;
}

// The order matters: the highlight service listens and the model and settings are on disk before
// the program starts. The checks in here are EXPECT with an early return or break, since gtest's
// ASSERT needs a function returning void.
WhisperRun run_whisper_job(const fs::path& video) {
  // Answers with one fixed highlight, so the job's outcome does not hang on what the nonsense
  // transcript says. Declared before `app`, it is destroyed after it and stays reachable while the
  // program runs.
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
  // The model is given as a directory: its path goes into whisper_model_size below in place of a
  // size name.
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
  WhisperRun out;
  // `up` is empty when no answer came at all, so the body may be read only after testing it.
  EXPECT_TRUE(up && up->status == 200) << (up ? up->body : "no answer");
  if (!up || up->status != 200) return out;
  const std::string job_id = json::parse(up->body).at("job_id");

  // A steady clock keeps the limit right if the system time changes. When the five minutes run
  // out, the last polled state is returned and the caller's check for "completed" fails on it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = client.Get(("/api/jobs/" + job_id).c_str());
    EXPECT_TRUE(r);
    if (!r) break;
    out.job = json::parse(r->body);
    // Both end states stop the polling; a failed job is returned like a finished one, and the
    // tests print its log.
    if (out.job["status"] == "completed" || out.job["status"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  out.log = app.server_log();
  const fs::path transcript = app.data_dir() / "work" / job_id / "transcript.json";
  // A job that failed early may have no transcript, which must not hide its status and log behind
  // a file error.
  if (fs::exists(transcript)) out.transcript = json::parse(test::read_file(transcript));
  return out;
}

// Every time of the transcript, in order: segment start, its words' starts and ends, segment end.
std::vector<double> transcript_times(const json& transcript) {
  // A segment 1.0-2.0 with words 1.0-1.5 and 1.5-2.0 gives 1.0, 1.0, 1.5, 1.5, 2.0, 2.0. Repeated
  // values are normal, so callers must not ask for strictly rising times.
  std::vector<double> times;
  for (const json& s : transcript["segments"]) {
    times.push_back(s["start"]);
    for (const json& w : s["words"]) {
      times.push_back(w["start"]);
      times.push_back(w["end"]);
    }
    times.push_back(s["end"]);
  }
  return times;
}

}  // namespace

TEST(WhisperEndToEnd, AJobIsTranscribedWithTheWhisperEngine) {
  test::TempDir media;
  const fs::path video =
      make_talk(media.path(), {"Good evening. This is a short talk about rivers, bridges and the weather."}, 0);
  const WhisperRun run = run_whisper_job(video);
  const json& job = run.job;
  const json& transcript = run.transcript;
  // Stops here on failure, as the checks below read fields that need a finished job.
  ASSERT_EQ(job["status"], "completed") << job.dump(2) << "\n" << run.log;
  EXPECT_NE(run.log.find("transcription: using the whisper engine"), std::string::npos) << run.log;

  const double duration = job["duration_seconds"];
  ASSERT_FALSE(transcript["segments"].empty()) << transcript.dump(2);
  // End of the previous segment. Segments may touch but not overlap: after one ending at 4.0, the
  // next may start at 4.0 but not at 3.9.
  double last = 0;
  size_t words = 0;
  for (const json& s : transcript["segments"]) {
    const double start = s["start"], end = s["end"];
    EXPECT_LE(last, start);
    EXPECT_LE(start, end);
    EXPECT_LE(end, duration + 0.05);
    // Starts at the segment's start, so the first word is held inside the segment as the later
    // ones are held behind their predecessor.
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
  // A segment without words passes the inner loop unchecked; the total makes sure that word times
  // were tested at all.
  EXPECT_GT(words, 0u) << transcript.dump(2);
}

// The voice-activity network cuts a long silence out before Whisper; the times that come back
// are the recording's own, so none falls in the part that was removed.
TEST(WhisperEndToEnd, ALongSilenceIsRemovedAndTimesMapBackToTheRecording) {
  ASSERT_TRUE(fs::exists(fs::path(TARNWICK_SOURCE_DIR) / "assets" / "silero_vad_v6.onnx"))
      << "the voice-activity network is placed in assets/ by scripts/setup";
  test::TempDir media;
  const std::string first = "Good evening. This is a short talk about rivers and bridges.";
  const double silence = 20.0;
  const fs::path video = make_talk(media.path(), {first, "And now the weather for the coming week."}, silence);
  // Where the silence lies: right after the first phrase, as espeak-ng spoke it alone.
  const fs::path alone = media.path() / "first.wav";
  // Voice and speed must equal those in make_talk, or this length would not be where the silence
  // begins.
  ASSERT_EQ(test::run_command({"espeak-ng", "-v", "en-us", "-s", "130", "-w", alone.string(), first}), 0);
  const double silence_start = get_duration_seconds(alone);
  const double silence_end = silence_start + silence;

  const WhisperRun run = run_whisper_job(video);
  ASSERT_EQ(run.job["status"], "completed") << run.job.dump(2) << "\n" << run.log;
  // This log line would mean the silence was left in, and the time checks below would then say
  // nothing about mapping back.
  EXPECT_EQ(run.log.find("transcribing without silence removal"), std::string::npos) << run.log;
  const double duration = run.job["duration_seconds"];
  const std::vector<double> times = transcript_times(run.transcript);
  ASSERT_FALSE(times.empty()) << run.transcript.dump(2);
  // The network keeps 0.4 s of padding on each side of speech; allow a little for its 32 ms steps.
  const double removed_from = silence_start + 0.5, removed_to = silence_end - 0.5;
  // With a first phrase of 4 s, the silence lies at 4-24 s and no time may fall strictly between
  // 4.5 and 23.5. Times after the gap must have the removed stretch added back.
  for (double t : times) {
    EXPECT_GE(t, 0.0);
    EXPECT_LE(t, duration + 0.05);
    EXPECT_FALSE(t > removed_from && t < removed_to)
        << t << " lies in the removed silence " << removed_from << "-" << removed_to << "\n"
        << run.transcript.dump(2);
  }
  // Because the list runs through the segments in order, one sorted check covers words within
  // their segment and segments among themselves.
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << run.transcript.dump(2);
}
