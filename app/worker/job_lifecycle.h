// The one owner of a job's and a clip's life: every change of their status, and every piece of
// work queued for them, goes through here. API handlers parse a request, call one of these and
// answer; the tasks in app/worker/tasks report their steps and results here.
//
// One lock orders all of it: a request's decision ("not running, so mark it cancelled") against
// a task's start, a render's "is this still the clip I rendered?" against an edit, two retries
// against each other. Nothing slow runs under it: a cancel or a delete answers at once and the
// task stops by itself (its media tool is killed).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/db.h"
#include "app/models/job.h"

namespace tarnwick {

// The name the queue and its failure log line give the whole-video task.
inline constexpr const char* PROCESS_VIDEO_TASK = "process_video";
// The name of the task that renders one clip again.
inline constexpr const char* RERENDER_CLIP_TASK = "rerender_clip";

// A step of processing: its status, the label the page shows and the progress it moves
// through, from `first` when it starts to `last` when it is done.
struct JobStep {
  JobStatus status;
  const char* label;
  long long first;
  long long last;
};

// The steps in the order processing takes them.
const std::vector<JobStep>& job_steps();
// The step of `status`, or nullptr for a status outside processing.
const JobStep* job_step(JobStatus status);
// The progress `fraction` (0..1) of the way through the step of `status`.
long long step_progress(JobStatus status, double fraction);
// How far `job` is through its current step (0..1), from its progress; 0 outside processing.
double step_fraction_done(const Job& job);

// A request the job's or clip's state does not allow. The handler answers `kind`'s status.
class LifecycleRefusal : public std::runtime_error {
 public:
  enum Kind { NOT_FOUND, CONFLICT, INVALID };
  LifecycleRefusal(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// --- what requests ask for -------------------------------------------------------------------

// Stores a new job and queues its processing. Returns whether it waits behind other work.
bool create_job(const std::shared_ptr<Job>& job);

// Stops a queued or running job. Queued (or left mid-way by a restart): CANCELLED at once.
// Running: CANCELLING now, its media tool killed, and CANCELLED when its task has stopped.
// Refused (CONFLICT) for a finished job, NOT_FOUND for an unknown one.
void cancel_job(const std::string& job_id);

// Queues a failed or cancelled job again from PENDING (its caches make finished stages free;
// failed clips are tried again). Of concurrent retries one wins; the others are refused
// (CONFLICT), so the job is never queued twice.
void retry_job(const std::string& job_id);

// Removes the job and its clips from the store at once (so it is never listed half-deleted) and
// its files: now when no task of it runs, else when that task has stopped.
void delete_job(const std::string& job_id);

// Changes a job's choices through `change`. When one that the picture or sound shows changed
// (framing, caption style, censoring), every clip gets a new revision and is rendered again;
// when nothing changed, nothing is rendered.
std::shared_ptr<Job> change_job_choices(const std::string& job_id,
                                        const std::function<void(Job&)>& change);

// What an edit of a clip changes; absent members stay as they are.
struct ClipChange {
  std::optional<std::string> title;
  std::optional<double> start_time, end_time;  // both or neither
  std::optional<std::string> words_json;       // the caption words, replaced
  // The quote the clip shows, made from its new times and caption words (the stored JSON form,
  // or none for the transcript's); called under the lock when times or words change.
  std::function<std::string(const Clip& after, const std::optional<std::string>& words)> quote;
};

// Applies `change` to the clip. New times or words give the clip a new revision, PENDING, and
// a queued render (one waiting render serves many quick edits); a title alone renders nothing.
// `words_for_times`, when given with new times, makes the caption words for them from the
// stored edited words (called under the lock, so no other edit comes in between).
std::shared_ptr<Clip> change_clip(
    const std::string& clip_id, const ClipChange& change,
    const std::function<std::optional<std::string>(const Clip& before,
                                                   const std::optional<std::string>& words)>&
        words_for_times = {});

// --- what tasks report ------------------------------------------------------------------------

// Sets fields of a running job through `set` and commits, so each step shows at once. Throws
// Cancelled when the job was cancelled or deleted: from then on its record is not the task's.
void advance_job(Session& session, const std::shared_ptr<Job>& job,
                 const std::function<void(Job&)>& set);

// Stores the clips processing found, unless the job was cancelled or deleted meanwhile.
void store_new_clips(Session& session, const std::shared_ptr<Job>& job,
                     const std::vector<std::shared_ptr<Clip>>& clips);

// Processing of `job_id` ended with `message`: FAILED, or CANCELLED when the user stopped it.
// A failure shows `step_label` (the step it failed in) instead of the step it had announced.
// Stored through a session of its own, retried for a while (a full disk).
void finish_job_failed(const std::string& job_id, const std::string& message, bool cancelled,
                       const std::string& step_label = "");

// What a render renders: read together, so they belong to one revision.
struct RenderInputs {
  long long revision = 0;
  double start_time = 0, end_time = 0;
  std::optional<std::string> words_json;
  CropMode crop_mode = CropMode::BLUR_PAD;
  std::optional<bool> censor;
  std::optional<CaptionStyle> caption_style;
};

// Marks the clip RENDERING and gives what to render. Nothing when the clip or its job is gone,
// or when `only_if_waiting` and no render of it is waiting (it is completed or failed at its
// revision already).
std::optional<RenderInputs> begin_clip_render(Session& session, const std::shared_ptr<Job>& job,
                                              const std::shared_ptr<Clip>& clip,
                                              bool only_if_waiting);

// The render of `revision` is checked and ready: when that revision is still the clip's,
// `publish` moves its files into place and the clip becomes COMPLETED (a failure of this clip
// shown by the job goes); otherwise nothing is published, the clip stays PENDING for the render
// its change queued, and false comes back.
bool finish_clip_render(Session& session, const std::shared_ptr<Job>& job,
                        const std::shared_ptr<Clip>& clip, long long revision,
                        const std::function<void()>& publish);

// The render of `revision` failed with `message` (already written for the user): the clip
// becomes FAILED and the job shows why, unless a newer revision is waiting for its own render.
void fail_clip_render(Session& session, const std::shared_ptr<Job>& job,
                      const std::shared_ptr<Clip>& clip, long long revision,
                      const std::string& message);

// The render of `revision` was stopped (cancel, delete): the clip waits again, if it is still
// there.
void stop_clip_render(Session& session, const std::shared_ptr<Clip>& clip, long long revision);

// Called when a task of a job ends, however (JobRun's end): settles a cancel (CANCELLING becomes
// CANCELLED) and removes the files of a job deleted while the task ran.
void job_task_ended(const std::string& job_id);

// For start-up, before the worker runs: settles cancels the last run answered, then queues
// again, oldest first, every job left in a middle status (processing resumes from its caches and
// renders the clips it had stored) and every clip of a completed or failed job still waiting for
// a render. A cancelled job's clips wait for its retry. Returns how many tasks were queued.
size_t resume_interrupted_work();

}  // namespace tarnwick
