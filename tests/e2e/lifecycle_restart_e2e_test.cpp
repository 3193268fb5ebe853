// The real program killed outright (kill -9) at the moments where an edit or a cancel could be
// lost: an edit made while its clip renders, and a cancelled job with clips still waiting. The
// store is seeded by the test through the program's own tables; ffmpeg runs behind a wrapper
// that holds each render until the test lets it go.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/config.h"
#include "app/db.h"
#include "app/models/transcript.h"
#include "app/utils/process.h"
#include "support/http_fixture.h"

using namespace tarnwick;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class LifecycleRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(fs::path(TARNWICK_SOURCE_DIR) / "assets", app.bundle_dir() / "assets",
             fs::copy_options::recursive);
    fs::create_directories(app.data_dir());
    marks_ = app.root() / "marks";
    fs::create_directories(marks_);
    const fs::path wrapper = app.root() / "ffmpeg-wrapper";
    // Render number N (a libx264 run) says it started, then waits for go-N (or for "free").
    test::write_file(wrapper,
                     "#!/bin/sh\nd='" + marks_.string() +
                         "'\ncase \"$*\" in *libx264*)\n"
                         "  n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                         "  echo $n > \"$d/count\"; : > \"$d/rendering-$n\"\n"
                         "  while [ ! -e \"$d/go-$n\" ] && [ ! -e \"$d/free\" ]; do sleep 0.02; done;;\n"
                         "esac\nexec ffmpeg \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    test::write_file(app.data_dir() / ".env", "ffmpeg_path=" + wrapper.string() +
                                                  "\nspeech_engine=pocketsphinx\n"
                                                  "highlight_service_url=http://127.0.0.1:9\n");
    test::use_scratch_settings(app.data_dir());
    init_db();
  }

  // A job in `status` over a real 3 s video with its transcript cached, and clips of
  // `clip_statuses`. Returns the job id and the clip ids.
  std::pair<std::string, std::vector<std::string>> seed_job(
      JobStatus status, std::vector<ClipStatus> clip_statuses,
      std::optional<std::string> error = std::nullopt) {
    auto job = std::make_shared<Job>();
    const fs::path source = settings.upload_dir / (job->id + ".mp4");
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:r=15:d=3",
         "-f", "lavfi", "-i", "sine=f=440:d=3", "-c:v", "libx264", "-preset", "ultrafast",
         "-c:a", "aac", "-shortest", source.string()});
    job->filename = "talk.mp4";
    job->source_path = source.string();
    job->status = status;
    job->error_message = error;
    job->duration_seconds = 3.0;
    std::vector<std::string> ids;
    Session s;
    s.add(job);
    for (ClipStatus cs : clip_statuses) {
      auto clip = std::make_shared<Clip>();
      clip->job_id = job->id;
      clip->start_time = 0.0;
      clip->end_time = 2.0;
      clip->title = "Clip";
      clip->status = cs;
      s.add(clip);
      ids.push_back(clip->id);
    }
    s.commit();
    Transcript t;
    t.segments.push_back({0.2, 1.8, " Hello there friends.",
                          {{0.2, 0.6, " Hello"}, {0.7, 1.1, " there"}, {1.2, 1.8, " friends."}}});
    fs::create_directories(settings.work_dir / job->id);
    test::write_file(settings.work_dir / job->id / "transcript.json", transcript_to_json(t));
    return {job->id, ids};
  }

  void wait_for_mark(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(marks_ / name)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << name;
      std::this_thread::sleep_for(20ms);
    }
  }
  void mark(const std::string& name) { test::write_file(marks_ / name, ""); }
  int renders_started() const {
    return fs::exists(marks_ / "count") ? std::stoi(test::read_file(marks_ / "count")) : 0;
  }

  json get(const std::string& path) {
    const auto r = app.client().Get(path.c_str());
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  json wait_for_job(const std::string& id, const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    json job;
    while (std::chrono::steady_clock::now() < deadline) {
      job = get("/api/jobs/" + id);
      if (job.is_object() && done(job)) return job;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "gave up waiting; last state " << job.dump();
    return job;
  }

  httplib::Result put_words(const std::string& clip_id, const std::string& word) {
    const json body = {{"words", {{{"start", 0.2}, {"end", 0.9}, {"text", word}}}}};
    return app.client().Put(("/api/clips/" + clip_id + "/words").c_str(), body.dump(),
                            "application/json");
  }

  test::PackagedTarnwick app;
  fs::path marks_;
};

}  // namespace

TEST_F(LifecycleRestart, AnEditMadeWhileItsClipRendersIsRenderedEvenAfterAKill) {
  const auto [job_id, clips] = seed_job(JobStatus::COMPLETED, {ClipStatus::COMPLETED});
  const std::string clip = clips[0];
  app.start();

  ASSERT_EQ(put_words(clip, "Zebra")->status, 200);
  wait_for_mark("rendering-1");
  // Typed while the render of "Zebra" runs.
  ASSERT_EQ(put_words(clip, "Quokka")->status, 200);
  mark("go-1");
  // The next render has started, so the first one has stored its outcome: the clip must not
  // read completed for captions that are not its words.
  wait_for_mark("rendering-2");
  EXPECT_NE(get("/api/clips/" + clip)["status"], "completed");
  app.kill_now();

  mark("free");
  app.start();
  const json done = wait_for_job(job_id, [](const json& j) {
    return j["clips"][0]["status"] == "completed" || j["clips"][0]["status"] == "failed";
  });
  EXPECT_EQ(done["clips"][0]["status"], "completed") << done.dump();
  const std::string ass = test::read_file(settings.work_dir / job_id / (clip + ".ass"));
  EXPECT_NE(ass.find("Quokka"), std::string::npos) << ass;
  EXPECT_EQ(ass.find("Zebra"), std::string::npos) << ass;
  EXPECT_EQ(app.shutdown(), 0);
}

TEST_F(LifecycleRestart, ACancelledJobsClipsAreNotRenderedAfterAKill) {
  // One job interrupted while rendering (the start takes it up again), one cancelled by an
  // earlier version (failed, "Cancelled"), each with a clip still waiting.
  const auto [running, running_clips] =
      seed_job(JobStatus::RENDERING, {ClipStatus::COMPLETED, ClipStatus::PENDING});
  const auto [old_cancelled, old_clips] =
      seed_job(JobStatus::FAILED, {ClipStatus::PENDING}, "Cancelled");
  app.start();
  wait_for_mark("rendering-1");
  const auto r = app.client().Post(("/api/jobs/" + running + "/cancel").c_str());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  wait_for_job(running, [](const json& j) { return j["status"] == "cancelled"; });
  app.kill_now();

  const int renders = renders_started();
  const size_t earlier_log = app.server_log().size();
  mark("free");
  app.start();
  const std::string log = app.server_log().substr(earlier_log);
  EXPECT_EQ(log.find("Queued again"), std::string::npos) << log;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(renders_started(), renders) << "a cancelled job's clip was rendered";
  const json job = get("/api/jobs/" + running);
  EXPECT_EQ(job["status"], "cancelled");
  EXPECT_EQ(job["clips"][1]["status"], "pending");
  const json old = get("/api/jobs/" + old_cancelled);
  EXPECT_EQ(old["status"], "cancelled");
  EXPECT_EQ(old["clips"][0]["status"], "pending");

  // A retry takes it up: the waiting clip is rendered, the finished one kept.
  ASSERT_EQ(app.client().Post(("/api/jobs/" + running + "/retry").c_str())->status, 200);
  const json done = wait_for_job(running, [](const json& j) {
    return j["status"] == "completed" || j["status"] == "failed";
  });
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["clips"][1]["status"], "completed");
  EXPECT_EQ(app.shutdown(), 0);
}
