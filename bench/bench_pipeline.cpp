// A generated talking video through the whole pipeline (pocketsphinx engine, built-in highlight
// service), printing the wall time of each stage and of the whole as a multiple of the video's
// length.
//   build/bench_pipeline [minutes=10]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/api/highlights.h"
#include "app/config.h"
#include "app/config_internal.h"
#include "app/db.h"
#include "app/highlights/client.h"
#include "app/pipeline/audio_extract.h"
#include "app/pipeline/energy_detection.h"
#include "app/speech/transcription.h"
#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "app/worker/tasks.h"
#include "app/worker/tasks_internal.h"
#include "bench/talking_video.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// The steady clock never steps when the system time is adjusted, so a long stage cannot come out
// negative or skewed.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::stod(argv[1]) : 10.0;
  test::TempDir dir;
  test::use_scratch_settings(dir.path());
  detail::writable_locations().bundle_dir = TARNWICK_SOURCE_DIR;
  settings.speech_engine = "pocketsphinx";
  init_db();

  std::printf("generating a %.0f-minute talking video...\n", minutes);
  const fs::path video = bench::make_talking_video(dir.path(), minutes);

  // The service runs inside this program and must outlive the select_highlights() call below,
  // which is why it is a local of main. Its address is known only once it exists, so the setting
  // follows it.
  test::HttpTestServer service([](httplib::Server& s) { register_highlight_routes(s); });
  settings.highlight_service_url = service.base();

  const auto t0 = std::chrono::steady_clock::now();
  // t restarts before each stage, while t0 stays put for the total. Generating the video and
  // starting the service come earlier and are not counted.
  auto t = t0;
  // The measured length, not the requested minutes, is what select_highlights() receives and what
  // each row is divided by.
  const double duration = get_duration_seconds(video);
  const double probe_s = seconds_since(t);
  t = std::chrono::steady_clock::now();
  // This has to come first, as both the spike detection and the transcription read the audio.wav
  // it writes.
  extract_audio(video, dir / "audio.wav");
  const double extract_s = seconds_since(t);
  t = std::chrono::steady_clock::now();
  const auto spikes = detect_energy_spikes(dir / "audio.wav");
  const double energy_s = seconds_since(t);
  t = std::chrono::steady_clock::now();
  const Transcript transcript = transcribe(dir / "audio.wav");
  const double transcribe_s = seconds_since(t);
  t = std::chrono::steady_clock::now();
  const auto highlights = select_highlights(transcript, spikes, duration);
  const double highlights_s = seconds_since(t);

  // Rendering through the task code, so captions and the censor pass are included.
  Session session;
  auto job = std::make_shared<Job>();
  job->filename = "talk.mp4";
  job->source_path = video.string();
  session.add(job);
  double clip_seconds = 0;
  std::vector<std::shared_ptr<Clip>> clips;
  for (const auto& h : highlights) {
    auto c = std::make_shared<Clip>();
    c->job_id = job->id;
    c->start_time = h.start_time;
    c->end_time = h.end_time;
    c->title = h.title;
    session.add(c);
    clips.push_back(c);
    clip_seconds += h.end_time - h.start_time;
  }
  // Committing before t restarts keeps the database set-up out of the render row. It still counts
  // in the total, which is therefore a little more than the sum of the rows.
  session.commit();
  t = std::chrono::steady_clock::now();
  // Clips render one after another, so the row is the sum of their times. With no highlights the
  // loop does nothing and the row is close to zero.
  for (const auto& c : clips) detail::render_single_clip(session, job, c, transcript, job_work_dir(job->id));
  const double render_s = seconds_since(t);
  const double total_s = seconds_since(t0);

  // A stage of 90 s on a 600 s video prints 0.150 x video; below 1 is faster than real time.
  auto row = [&](const char* name, double s) { std::printf("%-22s %8.2f s   %6.3f x video\n", name, s, s / duration); };
  std::printf("video: %.1f s, %zu words, %zu spikes, %zu clips (%.1f s of clips)\n", duration,
              [&] { size_t n = 0; for (auto& s : transcript.segments) n += s.words.size(); return n; }(),
              spikes.size(), highlights.size(), clip_seconds);
  row("probe", probe_s);
  row("extract audio", extract_s);
  row("loudness spikes", energy_s);
  row("transcribe", transcribe_s);
  row("highlights", highlights_s);
  row("render clips", render_s);
  row("total", total_s);
  return 0;
}
