// process_video and rerender_clip called directly on the test's thread, against a real SQLite
// file, the real ffmpeg and a highlight service on loopback. The transcript cache is seeded
// where recognition itself is not what a test is about.
#include "app/worker/tasks.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/config.h"
#include "app/config_internal.h"
#include "app/db.h"
#include "app/utils/media_probe.h"
#include "app/worker/job_lifecycle.h"
#include "app/worker/queue.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Gives each test its own scratch data folders, a fresh database and a loopback highlight service
// that returns whatever answer holds. Tests usually store a job, seed its transcript, set answer,
// call the task function directly and then read the rows and files it left.
class TasksTest : public ::testing::Test {
 protected:
  // Order matters here: the scratch settings come first because init_db() and the service address
  // build on them, and the bundle folder is saved before it is replaced.
  void SetUp() override {
    test::use_scratch_settings(dir.path());
    saved_bundle_ = locations().bundle_dir;
    // Lets the censor pass find its sound in the source tree; tests that need the pass to fail
    // point this at an empty folder.
    detail::writable_locations().bundle_dir = TARNWICK_SOURCE_DIR;
    settings.speech_engine = "pocketsphinx";
    init_db();
    service_ = std::make_unique<test::HttpTestServer>([this](httplib::Server& s) {
      s.Post("/v1/highlights", [this](const httplib::Request&, httplib::Response& res) {
        // Runs on the server's thread, hence the atomic counter. The answer is dumped per request,
        // so a test can set it after SetUp as long as no task is running.
        ++service_calls;
        res.set_content(answer.dump(), "application/json");
      });
    });
    settings.highlight_service_url = service_->base();
  }
  // The locations are shared by the whole process, so a test's empty bundle folder would otherwise
  // carry over into the next test.
  void TearDown() override { detail::writable_locations().bundle_dir = saved_bundle_; }

  // A small test pattern with a tone, `seconds` long.
  fs::path make_video(double seconds) {
    // The name is fixed and ffmpeg gets -y, so a second call in the same test replaces the first
    // video. The exit code is checked with EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    const fs::path p = dir / "source.mp4";
    const std::string d = std::to_string(seconds);
    EXPECT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=s=160x120:r=15:d=" + d, "-f", "lavfi", "-i",
                                 "sine=f=440:d=" + d, "-c:v", "libx264", "-preset", "ultrafast",
                                 "-c:a", "aac", "-shortest", p.string()}),
              0);
    return p;
  }

  // Stores the path without looking at it, so tests can also name a source that does not exist.
  std::string add_job(const fs::path& source) {
    Session s;
    auto job = std::make_shared<Job>();
    job->filename = "talk.mp4";
    job->source_path = source.string();
    s.add(job);
    s.commit();
    return job->id;
  }

  // Puts the transcript where process_video looks for its cache, so speech recognition is skipped
  // for this job.
  void seed_transcript(const std::string& job_id, const Transcript& t) {
    test::write_file(job_work_dir(job_id) / "transcript.json", transcript_to_json(t));
  }

  // One profane word, "damn" at 0.6 to 1.0 s, decides which clips need the censor pass: a clip
  // that includes it does, one that ends before it is complete does not. The words carry a leading
  // space, as the segment text does.
  static Transcript swearing_transcript() {
    Transcript t;
    t.segments.push_back({0.2, 2.6, " Well damn that was fast.",
                          {{0.2, 0.5, " Well"}, {0.6, 1.0, " damn"}, {1.1, 1.4, " that"},
                           {1.5, 1.8, " was"}, {1.9, 2.4, " fast."}}});
    return t;
  }

  // Builds one entry of the service's reply. The reason and score are fillers, the times and the
  // title are what tests check.
  static nlohmann::json highlight(double start, double end, const std::string& title) {
    return {{"start_time", start}, {"end_time", end}, {"title", title}, {"reason", "r"},
            {"virality_score", 50}};
  }

  // Members are destroyed in reverse order, so the server goes before the counter, the answer and
  // the folder that its handler or the tasks use.
  test::TempDir dir;
  nlohmann::json answer = {{"highlights", nlohmann::json::array()}};
  std::atomic<int> service_calls{0};

 private:
  std::unique_ptr<test::HttpTestServer> service_;
  fs::path saved_bundle_;
};

}  // namespace

// An id without a row is no error, since a job or clip can be deleted while its task is waiting.
TEST_F(TasksTest, MissingJobEndsQuietly) {
  EXPECT_NO_THROW(process_video("no-such-job"));
  EXPECT_NO_THROW(rerender_clip("no-such-clip"));
  EXPECT_EQ(service_calls, 0);
}

TEST_F(TasksTest, UnreadableSourceFailsAtTheFirstStep) {
  const fs::path bogus = dir / "not-a-video.mp4";
  test::write_file(bogus, "this is text, not a video");
  const std::string id = add_job(bogus);
  // A failing job is reported twice: the status and message are stored in its row, and the
  // exception still leaves process_video for the caller.
  EXPECT_ANY_THROW(process_video(id));
  Session s;
  const auto job = s.get_job(id);
  EXPECT_EQ(job->status, JobStatus::FAILED);
  // Progress stays where the failing step began; it is neither reset nor moved to 100.
  EXPECT_EQ(job->progress, 5);
  // The step that failed, not the one announced before it.
  EXPECT_EQ(job->current_step_label, "Failed while probing the source video");
  ASSERT_TRUE(job->error_message);
  // A plain first line, then ffprobe's own words.
  EXPECT_EQ(
      job->error_message->rfind(
          "This file is not a video that can be read (Invalid data found when processing input).\n",
          0),
      0u)
      << *job->error_message;
  EXPECT_NE(job->error_message->find("Command failed (1): ffprobe"), std::string::npos);
}

// Three sources that cannot be processed for different reasons: no audio stream, a truncated file
// and a missing file. Each has to fail with its own readable opening line.
TEST_F(TasksTest, UnusableSourcesFailWithAPlainFirstLineAndNoDataFolderPaths) {
  const fs::path silent = dir / "silent.mp4";
  ASSERT_EQ(test::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=160x120:r=15:d=1", "-c:v", "libx264", "-preset",
                               "ultrafast", silent.string()}),
            0);
  // An upload cut short: the file's start without the rest.
  const fs::path cut = settings.upload_dir / "cut.mp4";
  // ffmpeg writes an MP4's index at the end by default, so the first 3000 bytes hold no usable
  // description of the streams.
  test::write_file(cut, test::read_file(make_video(2)).substr(0, 3000));
  const fs::path gone = settings.upload_dir / "gone.mp4";
  const struct {
    fs::path source;
    std::string first_line;
  } cases[] = {
      {silent, "This video has no sound track."},
      {cut, "This file is not a video that can be read ("},
      {gone,
       "The uploaded video \"talk.mp4\" is no longer in the uploads folder; upload it again."},
  };
  for (const auto& c : cases) {
    const std::string id = add_job(c.source);
    EXPECT_ANY_THROW(process_video(id));
    Session s;
    const auto job = s.get_job(id);
    EXPECT_EQ(job->status, JobStatus::FAILED);
    const std::string message = job->error_message.value_or("");
    EXPECT_EQ(message.rfind(c.first_line, 0), 0u) << message;
    // The message reaches the user, so the absolute data folder must not appear anywhere in it,
    // including the part quoted from a failed command.
    EXPECT_EQ(message.find(fs::absolute(dir.path()).string()), std::string::npos) << message;
  }
  // All three stop before the highlight step, so the service is not asked.
  EXPECT_EQ(service_calls, 0);
}

TEST_F(TasksTest, UnreachableServiceFailsAfterTheCachesAreWritten) {
  const std::string id = add_job(make_video(2));
  seed_transcript(id, swearing_transcript());
  // Replaces the address set in SetUp with a loopback port where nothing listens, so the
  // connection is refused at once and no timeout has to run out.
  settings.highlight_service_url = "http://127.0.0.1:1";
  EXPECT_ANY_THROW(process_video(id));
  Session s;
  const auto job = s.get_job(id);
  EXPECT_EQ(job->status, JobStatus::FAILED);
  EXPECT_EQ(job->progress, 60);
  EXPECT_EQ(job->current_step_label, "Failed while selecting highlights");
  EXPECT_NE(job->error_message->find("unreachable at http://127.0.0.1:1"), std::string::npos);
  // Audio, energy and transcript are made before the highlight step and stay after its failure, so
  // a later run need not repeat that work.
  for (const char* f : {"audio.wav", "energy.json", "transcript.json"})
    EXPECT_TRUE(fs::exists(settings.work_dir / id / f)) << f;
}

TEST_F(TasksTest, CompletesWithCensoredClipAndReusesCachesOnASecondRun) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  // The first clip spans the whole sentence. The second, 1.0 to 2.0 s, keeps "that" (1.1 to 1.4)
  // and "was" (1.5 to 1.8); "fast." runs from 1.9 to 2.4, past the clip's end, and is left out of
  // its text.
  answer["highlights"] = {highlight(0.0, 2.8, "Well damn"), highlight(1.0, 2.0, "That was")};

  process_video(id);
  {
    Session s;
    const auto job = s.get_job(id);
    EXPECT_EQ(job->status, JobStatus::COMPLETED);
    EXPECT_EQ(job->progress, 100);
    EXPECT_EQ(job->current_step_label, "Done");
    EXPECT_FALSE(job->error_message);
    ASSERT_TRUE(job->duration_seconds);
    // The container's duration can differ slightly from the requested 3 s because audio and video
    // frames do not end at the same moment.
    EXPECT_NEAR(*job->duration_seconds, 3.0, 0.2);
    const auto clips = s.clips_of_job(id);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0]->title, "Well damn");
    EXPECT_EQ(clips[0]->transcript_text, "Well damn that was fast.");
    EXPECT_EQ(clips[1]->transcript_text, "that was");
    for (const auto& c : clips) {
      EXPECT_EQ(c->status, ClipStatus::COMPLETED);
      ASSERT_TRUE(c->output_path);
      EXPECT_EQ(*c->output_path, fs::absolute(settings.output_dir / (c->id + ".mp4")).string());
      EXPECT_TRUE(fs::exists(*c->output_path));
      // The censored file is an intermediate in the work folder and has to be gone once the clip
      // is published.
      EXPECT_FALSE(fs::exists(settings.work_dir / id / (c->id + "_censored.mp4")));
    }
    // The caption masks the word the audio pass covered.
    EXPECT_NE(test::read_file(settings.work_dir / id / (clips[0]->id + ".ass")).find("d***"),
              std::string::npos);
  }
  const auto highlights = nlohmann::json::parse(test::read_file(settings.work_dir / id / "highlights.json"));
  EXPECT_EQ(highlights.size(), 2u);

  // The inode changes if the file is replaced by a new one, the modification time if it is
  // rewritten in place. Both staying equal shows that the second run did not extract the audio
  // again.
  struct stat before {};
  ASSERT_EQ(stat((settings.work_dir / id / "audio.wav").c_str(), &before), 0);
  process_video(id);
  struct stat after {};
  ASSERT_EQ(stat((settings.work_dir / id / "audio.wav").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // One call per run: highlights are asked for again on a completed job, although highlights.json
  // exists from the first run.
  EXPECT_EQ(service_calls, 2);
  Session s;
  // The second run adds its two clips beside the two of the first run; it does not replace them.
  EXPECT_EQ(s.clips_of_job(id).size(), 4u);
}

// An empty transcript and the default empty answer are a valid outcome, not a failure: the job
// still reaches 100.
TEST_F(TasksTest, NoHighlightsCompletesWithoutClips) {
  const std::string id = add_job(make_video(2));
  seed_transcript(id, Transcript{});
  process_video(id);
  Session s;
  EXPECT_EQ(s.get_job(id)->status, JobStatus::COMPLETED);
  EXPECT_EQ(s.get_job(id)->progress, 100);
  EXPECT_TRUE(s.clips_of_job(id).empty());
}

TEST_F(TasksTest, AMomentPastTheVideosEndIsCutAtTheEnd) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  answer["highlights"] = {highlight(1.0, 9.0, "Overshoot")};
  process_video(id);
  Session s;
  const auto clip = s.clips_of_job(id).at(0);
  EXPECT_EQ(clip->status, ClipStatus::COMPLETED);
  // Compared exactly, because the clip has to store the probed duration itself in place of the 9.0
  // s that the service proposed.
  EXPECT_EQ(clip->end_time, *s.get_job(id)->duration_seconds);
  // Starting at 1.0 s in a video of about 3 s, the file should last about 2 s and not the 8 s
  // asked for.
  EXPECT_NEAR(get_duration_seconds(*clip->output_path), clip->end_time - 1.0, 0.1);
}

TEST_F(TasksTest, AFailedClipLeavesTheJobCompletedWithItsError) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  // The first clip ends at 0.9 s, before "damn" is over at 1.0, so it needs no censor pass and
  // renders without the sound file. The second includes the word and depends on it.
  answer["highlights"] = {highlight(0.0, 0.9, "Fine"), highlight(0.0, 2.8, "Censored")};
  const fs::path empty_bundle = dir / "bundle-without-assets";
  fs::create_directories(empty_bundle);
  // the quack sound is missing, so the censor pass fails
  detail::writable_locations().bundle_dir = empty_bundle;

  process_video(id);
  Session s;
  const auto job = s.get_job(id);
  const auto clips = s.clips_of_job(id);
  ASSERT_EQ(clips.size(), 2u);
  // One clip's failure does not fail the job. The job completes and carries the clip's error in
  // its own message, which names the clip by id.
  EXPECT_EQ(job->status, JobStatus::COMPLETED);
  EXPECT_EQ(clips[0]->status, ClipStatus::COMPLETED);  // "Well" alone holds no profanity
  EXPECT_EQ(clips[1]->status, ClipStatus::FAILED);
  EXPECT_FALSE(clips[1]->output_path);
  ASSERT_TRUE(job->error_message);
  EXPECT_EQ(job->error_message->rfind("Clip " + clips[1]->id + " render failed: ", 0), 0u);
  // Nothing uncensored is ever served, and no scratch file is left behind.
  EXPECT_FALSE(fs::exists(settings.output_dir / (clips[1]->id + ".mp4")));
  // Only the good clip and its poster frame are in outputs/.
  std::set<std::string> outputs;
  for (const auto& e : fs::directory_iterator(settings.output_dir))
    outputs.insert(e.path().filename().string());
  EXPECT_EQ(outputs, (std::set<std::string>{clips[0]->id + ".mp4", clips[0]->id + ".jpg"}));
  // Scratch files are named with the clip's id and an underscore. The caption file has a dot after
  // the id, so it does not match and may stay.
  for (const auto& e : fs::directory_iterator(settings.work_dir / id))
    EXPECT_EQ(e.path().filename().string().find(clips[1]->id + "_"), std::string::npos) << e.path();
}

// A re-render takes its times from the clip's row, not from the service's highlight, and leaves
// the title alone.
TEST_F(TasksTest, RerenderUsesTheStoredTimesAndKeepsTheJobsError) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  answer["highlights"] = {highlight(0.0, 2.8, "Clip")};
  process_video(id);

  std::string clip_id;
  {
    Session s;
    auto job = s.get_job(id);
    // This text does not name the clip, so a successful re-render has to leave it in place. The
    // clip's own render failure is a different case and is cleared, as the empty-render test
    // shows.
    job->error_message = "an earlier failure";
    auto clip = s.clips_of_job(id).at(0);
    clip->start_time = 1.0;
    clip->end_time = 2.5;
    clip->status = ClipStatus::PENDING;
    // rerender_clip is handed only an id, so the new times must be stored before it is called.
    s.commit();
    clip_id = clip->id;
  }
  rerender_clip(clip_id);
  Session s;
  const auto clip = s.get_clip(clip_id);
  EXPECT_EQ(clip->status, ClipStatus::COMPLETED);
  EXPECT_EQ(clip->title, "Clip");
  EXPECT_EQ(s.get_job(id)->error_message, "an earlier failure");
  // From 1.0 to 2.5 s is 1.5 s.
  EXPECT_NEAR(get_duration_seconds(*clip->output_path), 1.5, 0.1);
}

// First the caches are missing but the upload is there, so they can be rebuilt. Then both are
// gone, and the failure has to name what is missing.
TEST_F(TasksTest, RerenderRebuildsAMissingCacheOrNamesIt) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  answer["highlights"] = {highlight(0.0, 2.8, "Clip")};
  process_video(id);
  std::string clip_id;
  {
    Session s;
    clip_id = s.clips_of_job(id).at(0)->id;
  }
  // Changes only the end and leaves the start at 0.0, so the expected length of the file equals
  // the value passed in.
  const auto rerender_after = [&](double end) {
    Session s;
    auto clip = s.get_clip(clip_id);
    clip->end_time = end;
    clip->status = ClipStatus::PENDING;
    s.commit();
  };

  // The whole work folder deleted (the README says caches are safe to delete): made again.
  fs::remove_all(settings.work_dir / id);
  rerender_after(2.0);
  // The seeded transcript went with the folder, so this call has to make the audio and the
  // transcript again from the upload before it can render.
  rerender_clip(clip_id);
  {
    Session s;
    EXPECT_EQ(s.get_clip(clip_id)->status, ClipStatus::COMPLETED);
    EXPECT_NEAR(get_duration_seconds(*s.get_clip(clip_id)->output_path), 2.0, 0.1);
    EXPECT_TRUE(fs::exists(settings.work_dir / id / "transcript.json"));
  }

  // Caches and upload gone: the clip fails and says why, instead of staying pending.
  fs::remove_all(settings.work_dir / id);
  {
    Session s;
    // Without the upload there is nothing left to rebuild the caches from.
    fs::remove(s.get_job(id)->source_path);
  }
  rerender_after(1.5);
  // A re-render that cannot even get its transcript throws, unlike one whose render step fails:
  // the tests below call rerender_clip without expecting an exception and find the failure in the
  // rows.
  EXPECT_ANY_THROW(rerender_clip(clip_id));
  Session s;
  EXPECT_EQ(s.get_clip(clip_id)->status, ClipStatus::FAILED);
  const std::string message = s.get_job(id)->error_message.value_or("");
  EXPECT_EQ(message.rfind("Clip " + clip_id +
                              " render failed: The job's transcript cache is gone and so is the "
                              "uploaded video \"talk.mp4\"",
                          0),
            0u)
      << message;
  // The last good file stays.
  EXPECT_NEAR(get_duration_seconds(settings.output_dir / (clip_id + ".mp4")), 2.0, 0.1);
}

// A zero exit code from ffmpeg is not enough: a render without streams has to count as a failure
// and must not replace the good file.
TEST_F(TasksTest, AnEmptyRenderFailsTheClipAndKeepsItsPreviousFile) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  answer["highlights"] = {highlight(0.0, 2.8, "Clip")};
  process_video(id);
  Session s;
  auto clip = s.clips_of_job(id).at(0);
  const fs::path output = *clip->output_path;
  // Kept as bytes, so any rewrite of the published file would show and not just a change in its
  // length.
  const std::string before = test::read_file(output);
  // Past the end of the 3 s video: ffmpeg succeeds and writes an MP4 without streams.
  ClipChange trim;
  trim.start_time = 4.0;
  trim.end_time = 6.0;
  // Stores the new times and also queues a re-render. The entry is taken out again below,
  // otherwise it would run a second time as soon as a worker starts.
  change_clip(clip->id, trim);
  remove_waiting(RERENDER_CLIP_TASK, clip->id);  // run here instead
  rerender_clip(clip->id);
  // The task writes through its own session, so this clip object keeps its old values until it is
  // read again.
  s.refresh(*clip);
  EXPECT_EQ(clip->status, ClipStatus::FAILED);
  const std::string message = s.get_job(id)->error_message.value_or("");
  EXPECT_EQ(message, "Clip " + clip->id +
                         " render failed: The render of 4.0 to 6.0 s came out without picture or "
                         "sound: the video has nothing there.");
  EXPECT_EQ(test::read_file(output), before);
  // The row also still points at the previous file, so the clip can be served although its latest
  // render failed.
  EXPECT_EQ(clip->output_path, output.string());

  // Trimmed back inside the video, the clip renders, and the job no longer shows its failure.
  trim.start_time = 0.5;
  trim.end_time = 2.5;
  change_clip(clip->id, trim);
  remove_waiting(RERENDER_CLIP_TASK, clip->id);
  rerender_clip(clip->id);
  s.refresh(*clip);
  EXPECT_EQ(clip->status, ClipStatus::COMPLETED);
  // A new Session has not loaded this job before, so it reads the row as the re-render left it.
  EXPECT_EQ(Session().get_job(id)->error_message, std::nullopt);
}

TEST_F(TasksTest, AFullDiskDuringARenderIsSaidPlainlyAndKeepsThePreviousClip) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  answer["highlights"] = {highlight(0.0, 2.8, "Clip")};
  process_video(id);
  Session s;
  auto clip = s.clips_of_job(id).at(0);
  const fs::path output = *clip->output_path;
  const std::string before = test::read_file(output);
  // The render's scratch file lands on a device that is always full.
  const fs::path scratch = settings.work_dir / id / (clip->id + "_render.partial.mp4");
  // On Linux, writes to /dev/full fail with "No space left on device". A link under the scratch
  // file's name sends the render there without filling a real disk.
  fs::create_symlink("/dev/full", scratch);
  ClipChange trim;
  trim.start_time = 0.5;
  trim.end_time = 2.5;
  change_clip(clip->id, trim);
  remove_waiting(RERENDER_CLIP_TASK, clip->id);  // run here instead
  rerender_clip(clip->id);
  s.refresh(*clip);
  EXPECT_EQ(clip->status, ClipStatus::FAILED);
  const std::string message = s.get_job(id)->error_message.value_or("");
  // The plain words come first and the system's own message follows later in the text, so both are
  // checked.
  EXPECT_EQ(message.rfind("Clip " + clip->id + " render failed: Not enough disk space: ", 0), 0u)
      << message;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  // The render goes to a scratch file first, which is why running out of space there leaves the
  // published clip untouched.
  EXPECT_EQ(test::read_file(output), before);
}

// A stand-in ffmpeg that runs the real one, and before the quack pass notes whether the
// clip's published file already exists; before a render it can wait for the test.
class StagedFfmpegTest : public TasksTest {
 protected:
  // Runs after the base SetUp because the script is written into its scratch folder and needs the
  // output folder it has set.
  void SetUp() override {
    TasksTest::SetUp();
    saved_ffmpeg_ = settings.ffmpeg_path;
    const fs::path script = dir / "ffmpeg-wrapper";
    // The script keeps its notes beside itself, in the folder of $0. A command that names
    // quack.mp3 appends a listing of the output folder; otherwise one that names libx264 waits if
    // "hold" exists, writing "rendering" and polling for "go". The quack pattern comes first
    // because case takes the first match. In the end exec runs the ffmpeg found on the PATH with
    // the same arguments.
    test::write_file(script,
                     "#!/bin/sh\n"
                     "d=\"$(dirname \"$0\")\"\n"
                     "case \"$*\" in\n"
                     "  *quack.mp3*) ls \"$OUTPUTS\" >> \"$d/published-before-quack.txt\" ;;\n"
                     "  *libx264*) if [ -e \"$d/hold\" ]; then : > \"$d/rendering\"; "
                     "while [ ! -e \"$d/go\" ]; do sleep 0.02; done; fi ;;\n"
                     "esac\n"
                     "exec ffmpeg \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    // Child processes inherit the environment, which is how the script learns the output folder.
    setenv("OUTPUTS", settings.output_dir.c_str(), 1);
    settings.ffmpeg_path = script.string();
  }
  void TearDown() override {
    // Put back before the scratch folder with the script goes, since the settings outlive this
    // test.
    settings.ffmpeg_path = saved_ffmpeg_;
    TasksTest::TearDown();
  }
  std::string saved_ffmpeg_;
};

// Checks the publishing order from outside: the listing taken before the quack pass must be empty,
// and a pass that fails later must leave the earlier censored bytes in place.
TEST_F(StagedFfmpegTest, OnlyTheCensoredFileIsEverPublishedAndAFailedPassKeepsThePreviousOne) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  answer["highlights"] = {highlight(0.0, 2.8, "Well damn")};
  process_video(id);
  Session s;
  auto clip = s.clips_of_job(id).at(0);
  ASSERT_EQ(clip->status, ClipStatus::COMPLETED);
  // When the quack pass ran, outputs/ held nothing yet: no uncensored sound was ever served.
  EXPECT_EQ(test::read_file(dir / "published-before-quack.txt"), "");
  const std::string censored = test::read_file(*clip->output_path);

  // A re-render whose quack pass fails keeps the censored file of the earlier render.
  const fs::path empty_bundle = dir / "bundle-without-assets";
  fs::create_directories(empty_bundle);
  detail::writable_locations().bundle_dir = empty_bundle;
  // A start of 0.1 s still leaves "damn" inside the clip, so the re-render needs the quack pass,
  // which now has no sound file.
  clip->start_time = 0.1;
  clip->status = ClipStatus::PENDING;
  s.commit();
  rerender_clip(clip->id);
  s.refresh(*clip);
  EXPECT_EQ(clip->status, ClipStatus::FAILED);
  EXPECT_EQ(test::read_file(*clip->output_path), censored);
}

// Changes a clip's times while its render is running. The finished render belongs to the old
// times, so it must neither replace the file nor complete the clip; the next render, with the new
// times, does both.
TEST_F(StagedFfmpegTest, ARenderOfTimesTrimmedMeanwhileLeavesTheClipToTheNextRender) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  answer["highlights"] = {highlight(0.0, 2.8, "Clip")};
  process_video(id);
  std::string clip_id;
  fs::path output;
  {
    Session s;
    auto clip = s.clips_of_job(id).at(0);
    clip_id = clip->id;
    output = *clip->output_path;
    clip->end_time = 2.0;
    clip->status = ClipStatus::PENDING;
    s.commit();
  }
  const std::string first = test::read_file(output);
  // Written after process_video, so the first render ran through and just the next one is held.
  test::write_file(dir / "hold", "");
  // On its own thread, because the wrapper blocks the render until this thread has made the trim
  // and written "go". The "rendering" file tells when ffmpeg has been started with the old times.
  std::thread render([&] { rerender_clip(clip_id); });
  while (!fs::exists(dir / "rendering")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    // What the trim endpoint does while the render of 0-2 s runs.
    ClipChange trim;
    trim.start_time = 0.0;
    trim.end_time = 1.0;
    change_clip(clip_id, trim);
    remove_waiting(RERENDER_CLIP_TASK, clip_id);  // run by hand below
  }
  test::write_file(dir / "go", "");
  // The old render has to be over before the checks, or the status and file could still change
  // under them.
  render.join();
  fs::remove(dir / "hold");
  Session s;
  auto clip = s.get_clip(clip_id);
  EXPECT_EQ(clip->status, ClipStatus::PENDING);  // not completed for a file of 0-2 s
  EXPECT_EQ(test::read_file(output), first);
  rerender_clip(clip_id);  // the render the trim queued
  s.refresh(*clip);
  EXPECT_EQ(clip->status, ClipStatus::COMPLETED);
  // The trim asked for 0.0 to 1.0 s; a length of 2 s would mean that the outdated render had been
  // published.
  EXPECT_NEAR(get_duration_seconds(output), 1.0, 0.1);
}

// Storing a failure can itself fail. The job must not stay in its running state because of that,
// so the write has to be tried again until the database accepts it.
TEST_F(TasksTest, AFailureTheStoreRefusesAtFirstIsStoredOnceItCan) {
  const fs::path bogus = dir / "not-a-video.mp4";
  test::write_file(bogus, "this is text, not a video");
  const std::string id = add_job(bogus);
  const std::string db = settings.database_url.substr(std::string("sqlite:///").size());
  // The store answers "full" to the failure for a while, as a full disk does until space is freed.
  ASSERT_EQ(
      test::run_command({"/usr/bin/python3", "-c",
                         "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute(\"CREATE "
                         "TRIGGER refuse BEFORE UPDATE ON job WHEN NEW.status = 'failed' BEGIN "
                         "SELECT RAISE(ABORT, 'database or disk is full'); END\"); c.commit()",
                         db}),
      0);
  // Removes the trigger after 700 ms, while process_video is still trying to store the failure.
  // The connection's timeout of 30 s lets it wait for a lock held by the other side.
  std::thread free_space([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    test::run_command({"/usr/bin/python3", "-c",
                       "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=30); "
                       "c.execute('DROP TRIGGER refuse'); c.commit()",
                       db});
  });
  EXPECT_ANY_THROW(process_video(id));
  // Joined before any check, as a std::thread that is destroyed while joinable ends the program.
  free_space.join();
  Session s;
  const auto job = s.get_job(id);
  EXPECT_EQ(job->status, JobStatus::FAILED);
  // The stored message is still the original cause, not the database's refusal.
  EXPECT_EQ(job->error_message.value_or("").rfind("This file is not a video that can be read (", 0),
            0u)
      << job->error_message.value_or("");
}

// Sets up what a killed process leaves behind and checks that start-up queues the unfinished work,
// and nothing else, before the worker runs.
TEST_F(TasksTest, StartUpQueuesInterruptedWorkAgainInItsOrder) {
  const fs::path video = make_video(3);
  // A job killed while transcribing, one whose upload has gone since, and a finished job with
  // one clip killed mid-render and one trimmed but not yet rendered.
  const std::string transcribing = add_job(video);
  const std::string gone = add_job(dir / "deleted.mp4");
  const std::string finished = add_job(video);
  seed_transcript(transcribing, swearing_transcript());
  seed_transcript(finished, swearing_transcript());
  // The unfinished clips of the completed job. They have no job run to pick them up, so each needs
  // a render of its own.
  std::vector<std::string> lone;
  {
    Session s;
    s.get_job(transcribing)->status = JobStatus::TRANSCRIBING;
    s.get_job(gone)->status = JobStatus::RENDERING;
    auto done = s.get_job(finished);
    done->status = JobStatus::COMPLETED;
    // This job is marked completed without being processed, so the duration that a run would have
    // stored is filled in by hand.
    done->duration_seconds = 3.0;
    for (auto status : {ClipStatus::RENDERING, ClipStatus::PENDING, ClipStatus::COMPLETED}) {
      auto clip = std::make_shared<Clip>();
      clip->job_id = finished;
      clip->start_time = 0.5;
      clip->end_time = 2.5;
      clip->status = status;
      s.add(clip);
      if (status != ClipStatus::COMPLETED) lone.push_back(clip->id);
    }
    s.commit();
  }
  answer["highlights"] = {highlight(0.0, 2.0, "Resumed")};

  // Two unfinished jobs and two unfinished clips make 4. The completed job and its completed clip
  // are not counted.
  EXPECT_EQ(resume_interrupted_work(), 4u);
  start_worker();
  wait_until_idle();

  Session s;
  EXPECT_EQ(s.get_job(transcribing)->status, JobStatus::COMPLETED);
  ASSERT_EQ(s.clips_of_job(transcribing).size(), 1u);
  EXPECT_EQ(s.clips_of_job(transcribing)[0]->status, ClipStatus::COMPLETED);
  EXPECT_EQ(s.get_job(gone)->status, JobStatus::FAILED);
  EXPECT_EQ(s.get_job(gone)->error_message.value_or("").rfind(
                "The uploaded video \"talk.mp4\" is no longer in the uploads folder", 0),
            0u);
  for (const auto& clip_id : lone) EXPECT_EQ(s.get_clip(clip_id)->status, ClipStatus::COMPLETED);
  // The one call comes from the transcribing job. The job without its upload fails before the
  // highlight step, and re-rendering a clip does not ask the service.
  EXPECT_EQ(service_calls, 1);
  // Nothing is left to resume.
  EXPECT_EQ(resume_interrupted_work(), 0u);
}

// A job stopped while rendering already has its clips stored, so running it again renders the
// unfinished ones and does not select highlights anew.
TEST_F(TasksTest, AResumedRenderingJobRendersItsStoredClipsWithoutAskingAgain) {
  const std::string id = add_job(make_video(3));
  seed_transcript(id, swearing_transcript());
  std::string done_id, waiting_id;
  {
    Session s;
    s.get_job(id)->status = JobStatus::RENDERING;
    // The completed clip deliberately has no file in the output folder; if one appears there
    // later, the clip was rendered again.
    for (auto status : {ClipStatus::COMPLETED, ClipStatus::RENDERING}) {
      auto clip = std::make_shared<Clip>();
      clip->job_id = id;
      clip->start_time = 0.0;
      clip->end_time = 1.5;
      clip->status = status;
      s.add(clip);
      (status == ClipStatus::COMPLETED ? done_id : waiting_id) = clip->id;
    }
    s.commit();
  }
  process_video(id);
  Session s;
  EXPECT_EQ(s.get_job(id)->status, JobStatus::COMPLETED);
  // Still two: asking the service again would have added clips beside the stored ones.
  EXPECT_EQ(s.clips_of_job(id).size(), 2u);
  EXPECT_EQ(s.get_clip(waiting_id)->status, ClipStatus::COMPLETED);
  EXPECT_FALSE(fs::exists(settings.output_dir / (done_id + ".mp4")));  // not rendered again
  EXPECT_EQ(service_calls, 0);
}

TEST(ModelDownloadLabel, SaysHowManyMegabytesOfHowMany) {
  // Sizes are shown in millions of bytes and rounded: 120,400,000 becomes 120 and 871,258 becomes
  // 1. If more arrives than was announced, the first number is held at the total, so 3100 of 3090
  // reads as 3090 of 3090.
  EXPECT_EQ(model_download_label(120'400'000, 464'000'000), "Downloading the speech model: 120 of 464 MB");
  EXPECT_EQ(model_download_label(0, 871'258), "Downloading the speech model: 0 of 1 MB");
  EXPECT_EQ(model_download_label(3'100'000'000, 3'090'000'000), "Downloading the speech model: 3090 of 3090 MB");
}
