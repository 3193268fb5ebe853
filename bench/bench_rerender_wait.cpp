// How long a user waits for a trimmed clip while a long video is being processed: the time from
// the trim request to the new clip being served, against the same clip's render on an idle
// worker (target: under twice that). The long job runs the real pipeline (pocketsphinx engine,
// built-in highlight service) on a generated talking video; the trim is made while it
// transcribes.
//   build/bench_rerender_wait [minutes=10] [clip_seconds=15]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/api/highlights.h"
#include "app/config.h"
#include "app/config_internal.h"
#include "app/db.h"
#include "app/utils/media_probe.h"
#include "app/utils/process.h"
#include "app/worker/job_lifecycle.h"
#include "app/worker/queue.h"
#include "app/worker/tasks.h"
#include "bench/talking_video.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

using namespace tarnwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::shared_ptr<Clip> stored_clip(const std::string& id) { return Session().get_clip(id); }

std::shared_ptr<Job> stored_job(const std::string& id) { return Session().get_job(id); }

// Trims the clip to [start, start + seconds] and returns the seconds until its new render is
// served (the clip completed at the new revision).
double trim_and_wait(const std::string& clip_id, double start, double seconds) {
  ClipChange trim;
  trim.start_time = start;
  trim.end_time = start + seconds;
  const auto began = Clock::now();
  const long long revision = change_clip(clip_id, trim)->revision;
  for (;;) {
    const auto clip = stored_clip(clip_id);
    if (clip->revision == revision && clip->status == ClipStatus::COMPLETED) break;
    if (clip->status == ClipStatus::FAILED) {
      std::fprintf(stderr, "the clip's render failed: %s\n",
                   stored_job(clip->job_id)->error_message.value_or("").c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seconds_since(began);
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::stod(argv[1]) : 10.0;
  const double clip_seconds = argc > 2 ? std::stod(argv[2]) : 15.0;
  test::TempDir dir;
  test::use_scratch_settings(dir.path());
  detail::writable_locations().bundle_dir = TARNWICK_SOURCE_DIR;
  settings.speech_engine = "pocketsphinx";
  init_db();
  test::HttpTestServer service([](httplib::Server& s) { register_highlight_routes(s); });
  settings.highlight_service_url = service.base();

  std::printf("generating a %.0f-minute talking video...\n", minutes);
  const fs::path video = bench::make_talking_video(dir.path(), minutes);
  const double duration = get_duration_seconds(video);

  // A finished job with one clip, whose captions come from an empty transcript.
  std::string clip_id;
  {
    Session s;
    auto job = std::make_shared<Job>();
    job->filename = "earlier.mp4";
    job->source_path = video.string();
    job->status = JobStatus::COMPLETED;
    job->duration_seconds = duration;
    auto clip = std::make_shared<Clip>();
    clip->job_id = job->id;
    clip->end_time = clip_seconds;
    clip->status = ClipStatus::COMPLETED;
    s.add(job);
    s.add(clip);
    s.commit();
    clip_id = clip->id;
    test::write_file(job_work_dir(job->id) / "transcript.json", transcript_to_json({}));
  }
  start_worker();
  trim_and_wait(clip_id, 5.0, clip_seconds);  // warms the caches
  const double idle = trim_and_wait(clip_id, 10.0, clip_seconds);
  std::printf("render of a %.0f s clip, worker idle: %.2f s\n", clip_seconds, idle);

  // The long job, and the same trim while it transcribes.
  auto long_job = std::make_shared<Job>();
  long_job->filename = "talk.mp4";
  long_job->source_path = video.string();
  create_job(long_job);
  const auto started = Clock::now();
  for (;;) {
    const auto job = stored_job(long_job->id);
    if (job->status == JobStatus::TRANSCRIBING &&
        job->progress > job_step(JobStatus::TRANSCRIBING)->first + 2)
      break;
    if (job->status == JobStatus::FAILED || job->status == JobStatus::COMPLETED) {
      std::fprintf(stderr, "the long job ended before the trim: %s\n",
                   job->error_message.value_or("").c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("long job transcribing after %.1f s; trimming...\n", seconds_since(started));
  const double busy = trim_and_wait(clip_id, 20.0, clip_seconds);
  const auto job = stored_job(long_job->id);
  std::printf("trim to served while a %.0f-minute video is processed: %.2f s (%.2fx the idle "
              "render; target under 2x); the long job was then %s at %lld %%\n",
              minutes, busy, busy / idle, std::string(to_text(job->status)).c_str(),
              job->progress);
  cancel_job(long_job->id);
  wait_until_idle();
  return busy < 2 * idle ? 0 : 2;
}
