// Managing and editing through the real server on loopback, with the real ffmpeg behind a
// wrapper that can hold a render (so a job can be caught running) and logs every run:
// cancel, retry, delete, caption words, titles, posters and the clips archive.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/config.h"
#include "app/config_internal.h"
#include "app/db.h"
#include "app/utils/process.h"
#include "app/utils/tool_arguments.h"
#include "app/worker/queue.h"
#include "app/worker/tasks.h"
#include "support/http_fixture.h"
#include "support/http_test_server.h"

using namespace tarnwick;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the whole pipeline with two parts replaced: ffmpeg by a script that the tests steer through
// marker files, and the highlight service by a local server with a fixed answer. Tests queue a
// job, poll it over HTTP until it reaches the state they need, and then act on it.
class JobManagementTest : public test::LiveServerTest {
 protected:
  void SetUp() override {
    // The bundle folder is process-wide, so TearDown has to put the old one back for the tests
    // that follow.
    saved_bundle_ = locations().bundle_dir;
    detail::writable_locations().bundle_dir = TARNWICK_SOURCE_DIR;
    hold_ = dir / "hold";
    fail_once_ = dir / "fail-once";
    runs_ = dir / "ffmpeg-runs.log";
    const fs::path wrapper = dir / "ffmpeg-wrapper";
    // A held render sleeps in the very process Tarnwick started, so a kill reaches it; with
    // the fail-once mark, the next render fails instead (and takes the mark away).
    test::write_file(wrapper, "#!/bin/sh\necho \"$*\" >> '" + runs_.string() +
                                  "'\ncase \"$*\" in *libx264*)\n  if [ -e '" + fail_once_.string() +
                                  "' ]; then rm -f '" + fail_once_.string() +
                                  "'; exit 1; fi\n  [ -e '" + hold_.string() +
                                  "' ] && exec sleep 60;; esac\nexec ffmpeg \"$@\"\n");
    // The file was written as plain text, and without the execute permission it could not be
    // started.
    fs::permissions(wrapper, fs::perms::owner_all);
    settings.ffmpeg_path = wrapper.string();
    // The answer is the same for any request: two overlapping clips inside the 3 s video, whose
    // titles differ only in the case of the first letter.
    service_ = std::make_unique<test::HttpTestServer>([](httplib::Server& s) {
      s.Post("/v1/highlights", [](const httplib::Request&, httplib::Response& res) {
        const json h = {{"highlights",
                         {{{"start_time", 0.0},
                           {"end_time", 2.8},
                           {"title", "Well: damn?"},
                           {"reason", "r"},
                           {"virality_score", 40}},
                          {{"start_time", 1.0},
                           {"end_time", 2.5},
                           {"title", "well: damn?"},
                           {"reason", "r"},
                           {"virality_score", 90}}}}};
        res.set_content(h.dump(), "application/json");
      });
    });
    settings.highlight_service_url = service_->base();
  }
  void TearDown() override {
    // The marks go first, or renders still waiting in the queue would be held or fail. The bundle
    // folder is restored after the queue is idle, because running tasks may still use it.
    fs::remove(hold_);
    fs::remove(fail_once_);
    wait_until_idle();
    detail::writable_locations().bundle_dir = saved_bundle_;
  }

  // A stored, queued job for a generated 3 s video, with its transcript already cached.
  std::string queue_job() {
    auto job = std::make_shared<Job>();
    // The stored name contains the job id, which lets files_naming find the upload after a delete.
    const fs::path source = settings.upload_dir / (job->id + ".mp4");
    // This calls ffmpeg itself and not the wrapper. The command uses libx264 as well, so through
    // the wrapper it would use up the fail-once mark or sleep under hold, and it would show up in
    // the run log.
    EXPECT_EQ(test::run_command({"ffmpeg", "-v",      "error",     "-y",
                                 "-f",     "lavfi",   "-i",        "testsrc2=s=160x120:r=15:d=3",
                                 "-f",     "lavfi",   "-i",        "sine=f=440:d=3",
                                 "-c:v",   "libx264", "-preset",   "ultrafast",
                                 "-c:a",   "aac",     "-shortest", source.string()}),
              0);
    job->filename = "talk.mp4";
    job->source_path = source.string();
    Session s;
    s.add(job);
    s.commit();
    Transcript t;
    t.segments.push_back({0.2,
                          2.6,
                          " Well damn that was fast.",
                          {{0.2, 0.5, " Well"},
                           {0.6, 1.0, " damn"},
                           {1.1, 1.4, " that"},
                           {1.5, 1.8, " was"},
                           {1.9, 2.4, " fast."}}});
    test::write_file(job_work_dir(job->id) / "transcript.json", transcript_to_json(t));
    // Queued last: the task receives nothing but the id, so the job row must be committed, and the
    // transcript must be in place to be found as a cache.
    enqueue("process_video", process_video, job->id);
    return job->id;
  }

  json get(const std::string& path) {
    const auto r = client().Get(path.c_str());
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    // With exceptions turned off, a malformed body gives a discarded value instead of a throw.
    // wait_for skips such a value through its is_object() check and polls again.
    return json::parse(r->body, nullptr, false);
  }

  // Polls the job until `done` holds (at most 60 s).
  json wait_for(const std::string& id, const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    json job;
    while (std::chrono::steady_clock::now() < deadline) {
      job = get("/api/jobs/" + id);
      if (job.is_object() && done(job)) return job;
      std::this_thread::sleep_for(50ms);
    }
    // This failure does not end the test, so callers go on with the last state seen and their own
    // checks show what was missing.
    ADD_FAILURE() << "gave up waiting; last state " << job.dump();
    return job;
  }

  static bool any_clip_rendering(const json& job) {
    for (const auto& c : job["clips"])
      if (c["status"] == "rendering") return true;
    return false;
  }

  size_t runs_writing(const std::string& what) const {
    size_t n = 0;
    // The wrapper writes one line per run, so this counts the runs whose arguments contain `what`.
    // A log that does not exist yet counts as zero runs.
    std::istringstream lines(fs::exists(runs_) ? test::read_file(runs_) : "");
    for (std::string line; std::getline(lines, line);) n += line.find(what) != std::string::npos;
    return n;
  }

  // Every file below the data folder whose path names `id`.
  std::vector<std::string> files_naming(const std::string& id) const {
    std::vector<std::string> out;
    // The whole path is searched, so files inside a job's work folder are found too. Directories
    // are listed as well, which makes an empty folder left behind count.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.path().string().find(id) != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  // Frame at `t` seconds of a rendered clip, 8-bit grey.
  static std::string grey_frame(const fs::path& video, double t) {
    // Raw grey video on standard output is one byte per pixel, so a 1080x1920 frame is 2,073,600
    // bytes that can be compared by index.
    return run({"ffmpeg", "-v", "error", "-ss", format_fixed(t, 3), "-i", video.string(),
                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  }

  // The captions of `ass` alone at `t` seconds, drawn over black at the clips' size.
  static std::string captions_alone(const fs::path& ass, double t) {
    // Here -ss follows the input, so ffmpeg runs the filter from time 0 and drops frames up to
    // `t`. The ass filter thereby sees the true times and draws the captions that belong to `t`.
    return run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=1080x1920:r=25:d=4",
                "-vf", "ass='" + ffmpeg_escape_path(ass) + "'", "-ss", format_fixed(t, 3),
                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  }

  // The share of the captions' bright letter pixels that are bright in `frame` too.
  static double letters_shown(const std::string& frame, const std::string& captions) {
    EXPECT_EQ(frame.size(), captions.size());
    size_t letters = 0, shown = 0;
    for (size_t i = 0; i < std::min(frame.size(), captions.size()); ++i) {
      // char may be signed, in which case bright bytes would be negative without the cast. The
      // frame's threshold of 150 is lower than the 180 used here, which leaves room for what
      // encoding does to the letters.
      if (uint8_t(captions[i]) < 180) continue;
      ++letters;
      shown += uint8_t(frame[i]) >= 150;
    }
    // A drawing without captions would make the share meaningless, so it is reported as a failure,
    // and the return below avoids dividing by zero. With 2000 letter pixels of which 1900 are
    // bright in the frame, the result is 0.95.
    EXPECT_GT(letters, 1000u) << "no captions drawn";
    return letters ? double(shown) / double(letters) : 0.0;
  }

  fs::path hold_, fail_once_, runs_;

 private:
  std::unique_ptr<test::HttpTestServer> service_;
  fs::path saved_bundle_;
};

}  // namespace

TEST_F(JobManagementTest, CancelKillsTheRunningRenderAndRetryFinishesFromTheCaches) {
  // The first clip's render fails, the second is held and cancelled.
  test::write_file(fail_once_, "");
  test::write_file(hold_, "");
  const std::string id = queue_job();
  wait_for(id, [](const json& j) { return j["clips"].size() == 2 && j["clips"][1]["status"] == "rendering"; });

  // The held process would sleep for 60 s, so reaching the final state in under 10 s shows that it
  // was killed and not waited for.
  const auto began = std::chrono::steady_clock::now();
  const auto r = client().Post(("/api/jobs/" + id + "/cancel").c_str());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["status"], "cancelling");
  const json cancelled = wait_for(id, [](const json& j) { return j["status"] != "cancelling"; });
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the held render was not killed";
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["error_message"], "Cancelled");
  ASSERT_EQ(cancelled["clips"].size(), 2u);
  // The clip that failed by itself keeps that state, while the interrupted one goes back to
  // pending. The retry has to pick up both.
  EXPECT_EQ(cancelled["clips"][0]["status"], "failed");
  EXPECT_EQ(cancelled["clips"][1]["status"], "pending");
  EXPECT_TRUE(fs::exists(settings.work_dir / id / "audio.wav"));

  // Only failed or cancelled jobs are retried, only queued or running ones cancelled.
  EXPECT_EQ(client().Post(("/api/jobs/" + id + "/cancel").c_str())->status, 409);
  EXPECT_EQ(client().Post("/api/jobs/no-such-job/retry")->status, 404);

  // Without removing the mark first, the retried render would be held again.
  fs::remove(hold_);
  const auto retried = client().Post(("/api/jobs/" + id + "/retry").c_str());
  ASSERT_EQ(retried->status, 200) << retried->body;
  EXPECT_EQ(json::parse(retried->body)["status"], "pending");
  // The first retry has already put the job back in the queue, so a second one is a conflict.
  EXPECT_EQ(client().Post(("/api/jobs/" + id + "/retry").c_str())->status, 409);

  const json done = wait_for(id, [](const json& j) { return j["status"] == "completed"; });
  ASSERT_EQ(done["clips"].size(), 2u) << "the retry made its clips again";
  // The failed clip was tried again too.
  for (const auto& c : done["clips"]) {
    EXPECT_EQ(c["status"], "completed");
    EXPECT_TRUE(fs::exists(settings.output_dir / (c["id"].get<std::string>() + ".jpg")));
  }
  // The log covers both attempts, so a single run writing this file means that the retry used the
  // audio.wav kept after the cancel.
  EXPECT_EQ(runs_writing("audio.partial.wav"), 1u) << "the audio was extracted twice";
  EXPECT_EQ(done["estimated_seconds_left"], nullptr);

  // The measured speeds give the next job an estimate while it runs.
  test::write_file(hold_, "");
  // The hold keeps this job in the rendering state long enough to read its estimate. Deleting it
  // afterwards also ends the sleeping process.
  const std::string second = queue_job();
  const json running = wait_for(second, any_clip_rendering);
  ASSERT_TRUE(running["estimated_seconds_left"].is_number()) << running.dump();
  EXPECT_GE(running["estimated_seconds_left"].get<double>(), 0.0);
  EXPECT_EQ(client().Delete(("/api/jobs/" + second).c_str())->status, 204);
}

TEST_F(JobManagementTest, DeletingARunningJobStopsItsToolAndLeavesNothing) {
  test::write_file(hold_, "");
  const std::string id = queue_job();
  const json running = wait_for(id, any_clip_rendering);
  // The ids are gathered while the job can still be read; after the delete there is nothing left
  // to ask for them.
  std::vector<std::string> clip_ids;
  for (const auto& c : running["clips"]) clip_ids.push_back(c["id"]);

  const auto began = std::chrono::steady_clock::now();
  const auto r = client().Delete(("/api/jobs/" + id).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << r->body;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(client().Get(("/api/jobs/" + id).c_str())->status, 404);
  EXPECT_EQ(client().Delete(("/api/jobs/" + id).c_str())->status, 404);
  // Waiting for the queue first means that files a task wrote after the delete would be found by
  // the checks below.
  wait_until_idle();
  EXPECT_EQ(files_naming(id), std::vector<std::string>{});
  Session s;
  for (const auto& c : clip_ids) {
    EXPECT_FALSE(s.get_clip(c));
    EXPECT_EQ(files_naming(c), std::vector<std::string>{});
  }
}

TEST_F(JobManagementTest, EditsTitlesAndCaptionWordsAndDownloadsEveryClip) {
  const std::string id = queue_job();
  json job = wait_for(id, [](const json& j) { return j["status"] == "completed"; });
  const std::string clip = job["clips"][0]["id"];
  const std::string words_path = "/api/clips/" + clip + "/words";

  // Titles: trimmed, 1 to 200 characters, no re-render.
  const auto titled = client().Patch(("/api/clips/" + clip).c_str(), R"({"title": "  Best bit  "})",
                                     "application/json");
  ASSERT_EQ(titled->status, 200) << titled->body;
  EXPECT_EQ(json::parse(titled->body)["title"], "Best bit");
  EXPECT_EQ(json::parse(titled->body)["status"], "completed");
  // A title is one line of text: no line breaks, NUL or escape codes inside it.
  for (const std::string& body : std::vector<std::string>{
           R"({"title": "   "})", R"({"title": 5})", json{{"title", std::string(201, 'x')}}.dump(),
           R"({"title": "two\nlines"})", R"({"title": "nul\u0000byte"})",
           R"({"title": "\u001b[31mred"})", R"({"title": "tab\there"})"})
    EXPECT_EQ(client().Patch(("/api/clips/" + clip).c_str(), body, "application/json")->status, 422)
        << body;

  // The words as the captions use them.
  const json original = get(words_path);
  // All five words lie between 0.2 and 2.4 s, inside the first clip, which runs from 0 to 2.8 s.
  // The space before each word belongs to its text.
  EXPECT_EQ(original["edited"], false);
  ASSERT_EQ(original["words"].size(), 5u);
  EXPECT_EQ(original["words"][1]["text"], " damn");

  // Refusals name the first bad word and change nothing.
  struct Bad {
    json words;
    std::string names;
  };
  // Words are counted from 1, so the second array element is "word 2". The cases cover blank text,
  // an end at 3.5 s beyond the clip's 2.8 s, words out of order, an end before its start, a word
  // of no length (0.7 to 0.7) and a start sent as a string.
  const std::vector<Bad> bad = {
      {{{{"start", 0.2}, {"end", 0.5}, {"text", "ok"}},
        {{"start", 0.6}, {"end", 1.0}, {"text", " "}}},
       "word 2"},
      {{{{"start", 0.2}, {"end", 3.5}, {"text", "long"}}}, "word 1"},
      {{{{"start", 0.6}, {"end", 1.0}, {"text", "a"}},
        {{"start", 0.2}, {"end", 0.5}, {"text", "b"}}},
       "word 2"},
      {{{{"start", 1.0}, {"end", 0.5}, {"text", "a"}}}, "word 1"},
      {{{{"start", 0.2}, {"end", 0.5}, {"text", "ok"}},
        {{"start", 0.7}, {"end", 0.7}, {"text", "instant"}}},
       "word 2"},
      {{{{"start", "0"}, {"end", 0.5}, {"text", "a"}}}, "word 1"},
  };
  for (const Bad& b : bad) {
    const auto r =
        client().Put(words_path.c_str(), json{{"words", b.words}}.dump(), "application/json");
    ASSERT_EQ(r->status, 422) << b.words.dump();
    // rfind with position 0 can match at the very start alone, so the detail has to begin with the
    // word's number.
    EXPECT_EQ(json::parse(r->body)["detail"].get<std::string>().rfind(b.names, 0), 0u) << r->body;
  }
  EXPECT_EQ(get(words_path), original);

  const fs::path ass_path = settings.work_dir / id / (clip + ".ass");
  const fs::path old_ass = dir / "before-edit.ass";
  // The new render writes its captions to the same path, so the old ones must be copied before the
  // PUT.
  fs::copy_file(ass_path, old_ass);

  // Replaced, merged and split words, and a swear word typed in, which is masked.
  const json edited = {{{"start", 0.2}, {"end", 0.5}, {"text", "Hello"}},
                       {{"start", 0.6}, {"end", 1.4}, {"text", "damn there"}},
                       {{"start", 1.5}, {"end", 1.8}, {"text", "was"}},
                       {{"start", 1.9}, {"end", 2.1}, {"text", "very"}},
                       {{"start", 2.1}, {"end", 2.4}, {"text", "quick!"}}};
  const auto put =
      client().Put(words_path.c_str(), json{{"words", edited}}.dump(), "application/json");
  ASSERT_EQ(put->status, 200) << put->body;
  // This relies on the PUT having taken the clip out of completed before it answered; otherwise
  // the wait would end on the old render.
  job = wait_for(id, [&](const json& j) { return j["clips"][0]["status"] == "completed"; });
  const std::string ass = test::read_file(ass_path);
  // In the ASS format a block of style codes ends with a brace, so each search finds a word that
  // directly follows such a block. "damn there" must appear with its first word masked.
  for (const char* shown : {"}Hello", "}d*** there", "}was", "}very", "}quick!"})
    EXPECT_NE(ass.find(shown), std::string::npos) << shown << " missing from\n" << ass;
  // And in the frames: while "Hello" is spoken, the clip shows the new captions' letters and
  // not the old ones'.
  const fs::path rendered = settings.output_dir / (clip + ".mp4");
  // The three times fall inside "Hello" (0.2 to 0.5), "damn there" (0.6 to 1.4) and "quick!" (2.1
  // to 2.4). The clip starts at 0, so its own times equal those of the source.
  for (double t : {0.36, 1.2, 2.2}) {
    SCOPED_TRACE("at " + std::to_string(t) + " s");
    const std::string frame = grey_frame(rendered, t);
    EXPECT_GT(letters_shown(frame, captions_alone(ass_path, t)), 0.9);
    // Old and new letters share part of the same screen area and the test picture has bright spots
    // of its own, so the old captions' share is bounded at 0.6 and not expected to be zero.
    EXPECT_LT(letters_shown(frame, captions_alone(old_ass, t)), 0.6);
  }
  const json stored = get(words_path);
  EXPECT_EQ(stored["edited"], true);
  // The words come back exactly as sent, with "damn" spelled out: masking applies to the captions
  // and does not alter the stored text.
  EXPECT_EQ(stored["words"], edited);
  EXPECT_EQ(get("/api/clips/" + clip)["title"], "Best bit");

  // The archive: every completed clip, byte for byte, under its title's name.
  const auto zip = client().Get(("/api/jobs/" + id + "/clips.zip").c_str());
  ASSERT_EQ(zip->status, 200);
  EXPECT_EQ(zip->get_header_value("Content-Type"), "application/zip");
  const fs::path zip_file = dir / "clips.zip";
  test::write_file(zip_file, zip->body);
  EXPECT_EQ(test::run_command({"unzip", "-tq", zip_file.string()}), 0);
  const fs::path out = dir / "unzipped";
  ASSERT_EQ(test::run_command({"unzip", "-q", zip_file.string(), "-d", out.string()}), 0);
  // The first clip is filed under its edited title. That leaves the second without a rival, so
  // "well: damn?" becomes "well_ damn_.mp4" with no number added.
  EXPECT_EQ(test::read_file(out / "Best bit.mp4"),
            test::read_file(settings.output_dir / (clip + ".mp4")));
  EXPECT_EQ(
      test::read_file(out / "well_ damn_.mp4"),
      test::read_file(settings.output_dir / (job["clips"][1]["id"].get<std::string>() + ".mp4")));

  // The job list's poster is the first clip's.
  const auto poster = client().Get(("/api/jobs/" + id + "/poster").c_str());
  ASSERT_EQ(poster->status, 200);
  EXPECT_EQ(poster->body, test::read_file(settings.output_dir / (clip + ".jpg")));
  // JPEG files begin with these two bytes, so the poster is a real image and not merely equal to
  // some file on disk.
  EXPECT_EQ(poster->body.substr(0, 2), "\xFF\xD8");
}
