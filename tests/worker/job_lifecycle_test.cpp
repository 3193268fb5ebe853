// A job's life through the real server on loopback: cancels and deletes that answer while the
// job's task is still busy (a stand-in task that is slow to stop, as on a loaded machine),
// concurrent retries, and the step table that processing and the time-left estimate share.
#include "app/worker/job_lifecycle.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/config.h"
#include "app/db.h"
#include "app/worker/job_control.h"
#include "app/worker/queue.h"
#include "app/worker/tasks.h"
#include "support/http_fixture.h"

using namespace tarnwick;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The fixture holds the queue's worker inside one task, so a test can look at the server while
// processing is stuck. The busy task blocks on gate_, release() opens it, and wait_until_idle()
// then lets the test see the settled state. Each test queues the busy task first and the work it
// is about afterwards.
class JobLifecycleTest : public test::LiveServerTest {
 protected:
  // The gate has to open before the wait: a task still blocked on gate_ would keep the worker from
  // ever becoming idle. This also covers a test that stopped at a failed ASSERT before its own
  // release().
  void TearDown() override {
    release();
    wait_until_idle();
  }

  // A stored job in `status` with one clip and files under each data folder.
  std::string add_job(JobStatus status) {
    Session s;
    auto job = std::make_shared<Job>();
    job->filename = "talk.mp4";
    job->source_path = (settings.upload_dir / (job->id + ".mp4")).string();
    job->status = status;
    // Gives the retry test a message to see cleared; a cancelled job is stored without one.
    if (status == JobStatus::FAILED) job->error_message = "Something broke";
    auto clip = std::make_shared<Clip>();
    clip->job_id = job->id;
    clip->end_time = 2.0;
    s.add(job);
    s.add(clip);
    s.commit();
    test::write_file(job->source_path, "video");
    test::write_file(job_work_dir(job->id) / "audio.wav", "sound");
    test::write_file(settings.output_dir / (clip->id + ".mp4"), "clip");
    return job->id;
  }

  // Queues, as the job's processing, a task that shows the job transcribing and then does not
  // look at its cancellation until release() (a long step between two checks).
  void queue_busy_task(const std::string& id) {
    // Waiting for this promise guarantees that the worker is inside the task when the function
    // returns. A cancel or delete sent next therefore meets a running task, and whatever is queued
    // next stays waiting.
    std::promise<void> started;
    auto running = started.get_future();
    enqueue(PROCESS_VIDEO_TASK,
            [this, &started](const std::string& job_id) {
              const JobRun run(job_id);
              Session s;
              auto job = s.get_job(job_id);
              advance_job(s, job, [](Job& j) {
                j.status = JobStatus::TRANSCRIBING;
                j.progress = 40;
              });
              // Set after the status change, so the test cannot see the job before it is
              // transcribing.
              started.set_value();
              gate_.wait();
            },
            id);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  }

  // May be called twice, as by a test and then by TearDown: a second set_value() on the same
  // promise would throw, which released_ prevents. The flag is plain because it is used on the
  // test's thread.
  void release() {
    if (!released_) {
      released_ = true;
      open_.set_value();
    }
  }

  // Gives JSON null when no answer came. A body that is not JSON gives a discarded value instead
  // of an exception, since parse is told not to throw.
  json get(const std::string& path) {
    const auto r = client().Get(path.c_str());
    if (!r) return nullptr;
    return json::parse(r->body, nullptr, false);
  }

  bool listed(const std::string& id) {
    for (const auto& j : get("/api/jobs"))
      if (j["id"] == id) return true;
    return false;
  }

  // Matches the whole path, so a file such as audio.wav counts when the folder above it carries
  // the id, and so does an empty folder named after it.
  std::vector<std::string> files_naming(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.path().string().find(id) != std::string::npos) out.push_back(e.path().string());
    return out;
  }

 private:
  // Must stay above gate_, whose initializer takes its future from this promise.
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  bool released_ = false;
};

}  // namespace

// Follows one job through both halves of a cancel: "cancelling" while the task is held,
// "cancelled" once it has ended. A second cancel is accepted in the first half (200) and refused
// in the second (409).
TEST_F(JobLifecycleTest, CancelAnswersAtOnceShowsStoppingThenCancelled) {
  const std::string id = add_job(JobStatus::PENDING);
  queue_busy_task(id);

  const auto r = client().Post(("/api/jobs/" + id + "/cancel").c_str());
  ASSERT_TRUE(r) << "the cancel did not answer while the task was still busy";
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["status"], "cancelling");
  EXPECT_EQ(get("/api/jobs/" + id)["status"], "cancelling");
  // Stopping is not finished: neither a retry nor a second cancel changes anything yet.
  EXPECT_EQ(client().Post(("/api/jobs/" + id + "/retry").c_str())->status, 409);
  EXPECT_EQ(client().Post(("/api/jobs/" + id + "/cancel").c_str())->status, 200);

  release();
  wait_until_idle();
  const json job = get("/api/jobs/" + id);
  EXPECT_EQ(job["status"], "cancelled");
  EXPECT_EQ(job["error_message"], "Cancelled");
  EXPECT_EQ(client().Post(("/api/jobs/" + id + "/cancel").c_str())->status, 409);
}

TEST_F(JobLifecycleTest, AQueuedJobIsCancelledAtOnceAndNeverStarts) {
  const std::string busy = add_job(JobStatus::PENDING);
  queue_busy_task(busy);
  const std::string waiting = add_job(JobStatus::PENDING);
  enqueue(PROCESS_VIDEO_TASK, process_video, waiting);

  const auto r = client().Post(("/api/jobs/" + waiting + "/cancel").c_str());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body)["status"], "cancelled");
  // Zero removed means the cancel itself took the task out of the queue, so nothing is left to
  // start after release().
  EXPECT_EQ(remove_waiting(PROCESS_VIDEO_TASK, waiting), 0u);
  release();
  wait_until_idle();
  EXPECT_EQ(get("/api/jobs/" + waiting)["status"], "cancelled");
}

TEST_F(JobLifecycleTest, DeleteAnswersAtOnceAndTheJobIsNeverListedHalfDeleted) {
  const std::string id = add_job(JobStatus::PENDING);
  queue_busy_task(id);
  // Read before the delete, because the job answers 404 afterwards and its clip's id could no
  // longer be looked up.
  std::string clip_id = get("/api/jobs/" + id)["clips"][0]["id"];

  const auto r = client().Delete(("/api/jobs/" + id).c_str());
  ASSERT_TRUE(r) << "the delete did not answer while the task was still busy";
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(client().Get(("/api/jobs/" + id).c_str())->status, 404);
  EXPECT_EQ(client().Get(("/api/clips/" + clip_id).c_str())->status, 404);
  EXPECT_EQ(client().Delete(("/api/jobs/" + id).c_str())->status, 404);

  // The files go once the task has stopped writing below them.
  release();
  wait_until_idle();
  EXPECT_EQ(files_naming(id), std::vector<std::string>{});
  EXPECT_EQ(files_naming(clip_id), std::vector<std::string>{});
}

TEST_F(JobLifecycleTest, OfConcurrentRetriesOneWinsAndTheJobIsQueuedOnce) {
  // The worker is kept busy, so every retry's processing would still be waiting.
  const std::string busy = add_job(JobStatus::PENDING);
  queue_busy_task(busy);
  for (const JobStatus status : {JobStatus::FAILED, JobStatus::CANCELLED}) {
    const std::string id = add_job(status);
    // Each request runs on its own thread, since launch::async rules out deferring it to get(). An
    // unanswered request counts as status 0 and so shows up as an extra key in by_status.
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 8; ++i)
      answers.push_back(std::async(std::launch::async, [&] {
        const auto r = server.client().Post(("/api/jobs/" + id + "/retry").c_str());
        return r ? r->status : 0;
      }));
    std::map<int, int> by_status;
    for (auto& a : answers) ++by_status[a.get()];
    EXPECT_EQ(by_status, (std::map<int, int>{{200, 1}, {409, 7}})) << to_text(status);
    // The count proves the single queueing, and removing the entry keeps process_video from
    // running on this placeholder job after the release.
    EXPECT_EQ(remove_waiting(PROCESS_VIDEO_TASK, id), 1u) << to_text(status);
    const json job = get("/api/jobs/" + id);
    EXPECT_EQ(job["status"], "pending");
    EXPECT_EQ(job["error_message"], nullptr);
  }
}

TEST(JobSteps, ProgressRunsThroughEachStepsRangeInOrder) {
  // Starting from 0 makes the first step begin above 0, and each later step has to begin above the
  // end of the one before, so ranges neither touch nor overlap.
  long long previous = 0;
  for (const JobStep& step : job_steps()) {
    EXPECT_GT(step.first, previous) << step.label;
    EXPECT_GT(step.last, step.first) << step.label;
    EXPECT_EQ(step_progress(step.status, 0.0), step.first);
    EXPECT_EQ(step_progress(step.status, 1.0), step.last);
    // A fraction above 1 is held at the end of the step's range and does not run into the next
    // step.
    EXPECT_EQ(step_progress(step.status, 2.0), step.last);
    Job job;
    job.status = step.status;
    job.progress = step_progress(step.status, 0.5);
    // The tolerance is one point of progress. In a range of 5 to 10 it is 1/5 = 0.2, so a midpoint
    // stored as 7 instead of 7.5 gives 0.4 and still passes.
    EXPECT_NEAR(step_fraction_done(job), 0.5, 1.0 / double(step.last - step.first));
    previous = step.last;
  }
  // 100 is kept for a finished job, so even the last step has to end below it.
  EXPECT_LT(previous, 100);
  EXPECT_EQ(job_step(JobStatus::COMPLETED), nullptr);
  EXPECT_EQ(job_step(JobStatus::CANCELLED), nullptr);
}
