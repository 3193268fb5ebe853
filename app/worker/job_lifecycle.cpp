#include "app/worker/job_lifecycle.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/config.h"
#include "app/utils/cancellation.h"
#include "app/worker/job_control.h"
#include "app/worker/queue.h"
#include "app/worker/tasks.h"
#include "app/utils/utf8_path.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Never destroyed: the detached worker may still report while the process exits.
std::mutex& _lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// What a delete left for the task that was running to remove once it has stopped.
struct LeftFiles {
  std::vector<std::string> clip_ids;
  std::string source_path;
};
std::map<std::string, LeftFiles>& _left_files() {  // guarded by _lock()
  static auto* m = new std::map<std::string, LeftFiles>;
  return *m;
}

bool _finished(JobStatus s) {
  return s == JobStatus::COMPLETED || s == JobStatus::FAILED || s == JobStatus::CANCELLED;
}

// Jobs stored before cancelling had its own status were marked this way.
bool _cancelled_the_old_way(const Job& job) {
  return job.status == JobStatus::FAILED && job.error_message == CANCELLED_MESSAGE;
}

constexpr int STORE_ATTEMPTS = 6;
constexpr auto FIRST_STORE_PAUSE = std::chrono::milliseconds(250);

// For writes that must not be lost (an outcome): a full disk or a busy store often clears
// within seconds. A failed commit keeps its changes, so it can simply be tried again.
void _commit_retrying(Session& session) {
  auto pause = FIRST_STORE_PAUSE;
  for (int attempt = 1;; ++attempt) {
    try {
      session.commit();
      return;
    } catch (const std::exception&) {
      if (attempt == STORE_ATTEMPTS) throw;
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

void _queue_processing(const std::string& job_id) {
  enqueue_unless_waiting(PROCESS_VIDEO_TASK, process_video, job_id);
}

// A render the user asked for goes before whole-video processing, which also gives way to it
// between its pieces of work.
void _queue_render(const std::string& clip_id) {
  enqueue_urgent_unless_waiting(RERENDER_CLIP_TASK, rerender_clip, clip_id);
}

// Every file of the job: its upload, its work folder, and each clip's render and poster (with
// any partial leftovers). Ids are UUIDs, so a name starting with one is that record's.
void _remove_job_files(const std::string& job_id, const LeftFiles& left) {
  std::error_code ec;
  fs::remove_all(settings.work_dir / job_id, ec);
  const auto remove_prefixed = [&](const fs::path& dir, const std::vector<std::string>& ids) {
    std::error_code it_ec;
    for (fs::directory_iterator it(dir, it_ec), end; !it_ec && it != end; it.increment(it_ec)) {
      const std::string name = it->path().filename().string();
      for (const auto& prefix : ids)
        if (name.rfind(prefix + ".", 0) == 0 || name.rfind(prefix + "_", 0) == 0) {
          std::error_code rm;
          fs::remove(it->path(), rm);
        }
    }
  };
  remove_prefixed(settings.upload_dir, {job_id});
  remove_prefixed(settings.output_dir, left.clip_ids);
  // An upload stored elsewhere (an older layout) goes too, but only from the upload folder.
  if (!left.source_path.empty() &&
      fs::weakly_canonical(utf8_path(left.source_path).parent_path(), ec) ==
          fs::weakly_canonical(settings.upload_dir, ec))
    fs::remove(utf8_path(left.source_path), ec);
}

void _renew(Session& session, const std::shared_ptr<Clip>& clip) {
  ++clip->revision;
  clip->status = ClipStatus::PENDING;
  clip->updated_at = utc_now();
  session.add(clip);
}

}  // namespace

// --- steps -----------------------------------------------------------------------------------

const std::vector<JobStep>& job_steps() {
  static const std::vector<JobStep> steps = {
      {JobStatus::EXTRACTING_AUDIO, "Extracting Audio", 5, 25},
      {JobStatus::TRANSCRIBING, "Transcribing", 30, 55},
      {JobStatus::FINDING_HIGHLIGHTS, "Finding Highlights", 60, 70},
      {JobStatus::RENDERING, "Rendering Clips", 75, 95},
  };
  return steps;
}

const JobStep* job_step(JobStatus status) {
  for (const JobStep& s : job_steps())
    if (s.status == status) return &s;
  return nullptr;
}

long long step_progress(JobStatus status, double fraction) {
  const JobStep* s = job_step(status);
  if (!s) return 0;
  assert(s->first <= s->last);  // the table's ranges run forwards
  const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  return s->first + static_cast<long long>(std::floor(double(s->last - s->first) * f));
}

double step_fraction_done(const Job& job) {
  const JobStep* s = job_step(job.status);
  if (!s || s->last <= s->first) return 0.0;
  return std::clamp(double(job.progress - s->first) / double(s->last - s->first), 0.0, 1.0);
}

// --- requests --------------------------------------------------------------------------------

bool create_job(const std::shared_ptr<Job>& job) {
  {
    std::lock_guard lock(_lock());
    Session session;
    job->status = JobStatus::PENDING;
    job->progress = 0;
    job->current_step_label = "Queued";
    session.add(job);
    session.commit();
    session.refresh(*job);
  }
  // Asked before queuing: the page says "queued" rather than "started" when the job waits.
  const bool waits = worker_busy();
  _queue_processing(job->id);
  return waits;
}

void cancel_job(const std::string& job_id) {
  std::lock_guard lock(_lock());
  Session session;
  auto job = session.get_job(job_id);
  if (!job) throw LifecycleRefusal(LifecycleRefusal::NOT_FOUND, "Job not found");
  if (_finished(job->status))
    throw LifecycleRefusal(LifecycleRefusal::CONFLICT,
                           "Only a queued or running job can be cancelled");
  if (job->status == JobStatus::CANCELLING) return;  // already on its way
  remove_waiting(PROCESS_VIDEO_TASK, job_id);
  // A running task stores CANCELLED itself once it has stopped; the media tool dies now.
  const bool running = stop_job(job_id, {});
  job->status = running ? JobStatus::CANCELLING : JobStatus::CANCELLED;
  job->error_message = CANCELLED_MESSAGE;
  if (running) job->current_step_label = "Cancelling";
  session.add(job);
  session.commit();
}

void retry_job(const std::string& job_id) {
  std::lock_guard lock(_lock());
  Session session;
  auto job = session.get_job(job_id);
  if (!job) throw LifecycleRefusal(LifecycleRefusal::NOT_FOUND, "Job not found");
  if (job->status != JobStatus::FAILED && job->status != JobStatus::CANCELLED)
    throw LifecycleRefusal(LifecycleRefusal::CONFLICT,
                           "Only a failed or cancelled job can be retried");
  // Back to the start; the stage caches and rendered clips make the completed stages free.
  job->status = JobStatus::PENDING;
  job->progress = 0;
  job->current_step_label = "Queued";
  job->error_message.reset();
  session.add(job);
  // A clip whose render failed in the stopped run is tried again with the unfinished ones.
  for (const auto& clip : session.clips_of_job(job_id))
    if (clip->status == ClipStatus::FAILED) {
      clip->status = ClipStatus::PENDING;
      clip->updated_at = utc_now();
      session.add(clip);
    }
  session.commit();
  _queue_processing(job_id);
}

void delete_job(const std::string& job_id) {
  LeftFiles files;
  bool running = false;
  {
    std::lock_guard lock(_lock());
    Session session;
    auto job = session.get_job(job_id);
    if (!job) throw LifecycleRefusal(LifecycleRefusal::NOT_FOUND, "Job not found");
    remove_waiting(PROCESS_VIDEO_TASK, job_id);
    files.source_path = job->source_path;
    for (const auto& c : session.clips_of_job(job_id)) {
      files.clip_ids.push_back(c->id);
      remove_waiting(RERENDER_CLIP_TASK, c->id);
    }
    running = stop_job(job_id, {});
    session.delete_job(job_id);
    // The task may still write below work/<job id>; it removes everything when it stops.
    if (running) _left_files()[job_id] = files;
  }
  if (!running) _remove_job_files(job_id, files);
}

std::shared_ptr<Job> change_job_choices(const std::string& job_id,
                                        const std::function<void(Job&)>& change) {
  std::vector<std::string> again;
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(_lock());
    Session session;
    job = session.get_job(job_id);
    if (!job) throw LifecycleRefusal(LifecycleRefusal::NOT_FOUND, "Job not found");
    const Job before = *job;
    change(*job);
    session.add(job);
    const bool shown_differently = before.crop_mode != job->crop_mode ||
                                   before.caption_style != job->caption_style ||
                                   before.censor != job->censor;
    if (shown_differently)
      for (const auto& clip : session.clips_of_job(job_id)) {
        // A pending clip has no render running or done; the job's own processing, or the
        // render already queued, renders it with the new choices.
        if (clip->status != ClipStatus::PENDING) again.push_back(clip->id);
        _renew(session, clip);
      }
    session.commit();
  }
  for (const auto& id : again) _queue_render(id);
  return job;
}

std::shared_ptr<Clip> change_clip(
    const std::string& clip_id, const ClipChange& change,
    const std::function<std::optional<std::string>(const Clip&, const std::optional<std::string>&)>&
        words_for_times) {
  std::shared_ptr<Clip> clip;
  bool render = false;
  {
    std::lock_guard lock(_lock());
    Session session;
    clip = session.get_clip(clip_id);
    if (!clip) throw LifecycleRefusal(LifecycleRefusal::NOT_FOUND, "Clip not found");
    const Clip before = *clip;
    if (change.title) clip->title = *change.title;
    std::optional<std::string> words = change.words_json;
    if (change.start_time && change.end_time) {
      clip->start_time = *change.start_time;
      clip->end_time = *change.end_time;
      if (!words && words_for_times) words = words_for_times(before, session.clip_words(clip_id));
    }
    if (words) session.stage_clip_words(clip_id, *words);
    render = words || clip->start_time != before.start_time || clip->end_time != before.end_time;
    if (render) _renew(session, clip);
    if (render && change.quote)
      clip->transcript_text = change.quote(*clip, words ? words : session.clip_words(clip_id));
    session.add(clip);
    session.commit();
  }
  if (render) _queue_render(clip_id);
  return clip;
}

// --- task reports ----------------------------------------------------------------------------

namespace {

// Under the lock: throws Cancelled when the job was cancelled or deleted, whether the task was
// flagged (it ran) or the request found it not yet started and stored the outcome itself.
void _throw_if_stopped(Session& session, Job& job) {
  throw_if_cancelled();
  try {
    session.refresh(job);
  } catch (const std::exception&) {
    throw Cancelled();  // deleted
  }
  if (job.status == JobStatus::CANCELLING || job.status == JobStatus::CANCELLED)
    throw Cancelled();
}

}  // namespace

void advance_job(Session& session, const std::shared_ptr<Job>& job,
                 const std::function<void(Job&)>& set) {
  std::lock_guard lock(_lock());
  _throw_if_stopped(session, *job);
  set(*job);
  session.add(job);
  session.commit();
  session.refresh(*job);
}

void store_new_clips(Session& session, const std::shared_ptr<Job>& job,
                     const std::vector<std::shared_ptr<Clip>>& clips) {
  std::lock_guard lock(_lock());
  _throw_if_stopped(session, *job);
  for (const auto& clip : clips) session.add(clip);
  session.commit();
}

void finish_job_failed(const std::string& job_id, const std::string& message, bool cancelled,
                       const std::string& step_label) {
  std::lock_guard lock(_lock());
  Session session;
  auto job = session.get_job(job_id);
  if (!job) return;
  job->status = cancelled ? JobStatus::CANCELLED : JobStatus::FAILED;
  job->error_message = cancelled ? std::string(CANCELLED_MESSAGE) : message;
  if (cancelled && job->current_step_label == "Cancelling") job->current_step_label = "Cancelled";
  // The label still names the step before the failing one was announced.
  if (!cancelled && !step_label.empty()) job->current_step_label = step_label;
  _commit_retrying(session);
}

std::optional<RenderInputs> begin_clip_render(Session& session, const std::shared_ptr<Job>& job,
                                              const std::shared_ptr<Clip>& clip,
                                              bool only_if_waiting) {
  std::lock_guard lock(_lock());
  auto stored = session.get_clip(clip->id);
  if (!stored || stored != clip) return std::nullopt;
  try {
    session.refresh(*clip);
    session.refresh(*job);
  } catch (const std::exception&) {
    return std::nullopt;  // deleted
  }
  if (only_if_waiting && clip->status != ClipStatus::PENDING &&
      clip->status != ClipStatus::RENDERING)
    return std::nullopt;
  RenderInputs in;
  in.revision = clip->revision;
  in.start_time = clip->start_time;
  in.end_time = clip->end_time;
  in.words_json = session.clip_words(clip->id);
  in.crop_mode = job->crop_mode;
  in.censor = job->censor;
  in.caption_style = job->caption_style;
  clip->status = ClipStatus::RENDERING;
  session.add(clip);
  session.commit();
  return in;
}

bool finish_clip_render(Session& session, const std::shared_ptr<Job>& job,
                        const std::shared_ptr<Clip>& clip, long long revision,
                        const std::function<void()>& publish) {
  std::lock_guard lock(_lock());
  try {
    session.refresh(*clip);
  } catch (const std::exception&) {
    return false;  // deleted meanwhile
  }
  if (clip->revision != revision) return false;
  publish();
  clip->status = ClipStatus::COMPLETED;
  session.add(clip);
  // The job no longer shows this clip's earlier failure: the clip is fine now.
  try {
    session.refresh(*job);
    const std::string failed = "Clip " + clip->id + " render failed:";
    if (job->error_message && job->error_message->rfind(failed, 0) == 0) {
      job->error_message.reset();
      session.add(job);
    }
  } catch (const std::exception&) {
  }
  _commit_retrying(session);
  return true;
}

void fail_clip_render(Session& session, const std::shared_ptr<Job>& job,
                      const std::shared_ptr<Clip>& clip, long long revision,
                      const std::string& message) {
  std::lock_guard lock(_lock());
  try {
    session.refresh(*clip);
    session.refresh(*job);
  } catch (const std::exception&) {
    return;
  }
  if (clip->revision != revision) return;  // a newer revision is queued
  clip->status = ClipStatus::FAILED;
  job->error_message = "Clip " + clip->id + " render failed: " + message;
  session.add(job);
  session.add(clip);
  _commit_retrying(session);
}

void stop_clip_render(Session& session, const std::shared_ptr<Clip>& clip, long long revision) {
  std::lock_guard lock(_lock());
  try {
    session.refresh(*clip);
  } catch (const std::exception&) {
    return;
  }
  if (clip->revision != revision || clip->status != ClipStatus::RENDERING) return;
  clip->status = ClipStatus::PENDING;  // rendered again when the job is retried
  session.add(clip);
  session.commit();
}

void job_task_ended(const std::string& job_id) {
  std::optional<LeftFiles> left;
  {
    std::lock_guard lock(_lock());
    if (auto it = _left_files().find(job_id); it != _left_files().end()) {
      left = std::move(it->second);
      _left_files().erase(it);
    } else {
      try {
        Session session;
        auto job = session.get_job(job_id);
        if (job && job->status == JobStatus::CANCELLING) {
          job->status = JobStatus::CANCELLED;
          job->current_step_label = "Cancelled";
          _commit_retrying(session);
        } else if (!job) {
          // Deleted just before the task noticed: what it made in its work folder goes too.
          std::error_code ec;
          fs::remove_all(settings.work_dir / job_id, ec);
        }
      } catch (const std::exception& e) {
        // The next start settles it.
        std::fprintf(stderr, "cannot store the cancel of job %s: %s\n", job_id.c_str(), e.what());
      }
    }
  }
  if (left) _remove_job_files(job_id, *left);
}

size_t resume_interrupted_work() {
  std::lock_guard lock(_lock());
  Session session;
  std::vector<std::shared_ptr<Job>> jobs = session.jobs_newest_first();
  std::reverse(jobs.begin(), jobs.end());
  size_t queued = 0;
  std::vector<std::shared_ptr<Clip>> lone_clips;
  for (const auto& job : jobs) {
    // A cancel that was answered stands, whether its task lived to store it or not.
    if (job->status == JobStatus::CANCELLING || _cancelled_the_old_way(*job)) {
      job->status = JobStatus::CANCELLED;
      job->current_step_label = "Cancelled";
      session.add(job);
    }
    if (job->status == JobStatus::CANCELLED) continue;
    if (!_finished(job->status)) {
      // Its clips are rendered by the job's own task.
      enqueue(PROCESS_VIDEO_TASK, process_video, job->id);
      ++queued;
      continue;
    }
    for (const auto& clip : session.clips_of_job(job->id))
      if (clip->status == ClipStatus::PENDING || clip->status == ClipStatus::RENDERING)
        lone_clips.push_back(clip);
  }
  session.commit();
  // Edits were queued in the order they were made.
  std::stable_sort(lone_clips.begin(), lone_clips.end(),
                   [](const auto& a, const auto& b) { return a->updated_at < b->updated_at; });
  for (const auto& clip : lone_clips) {
    _queue_render(clip->id);
    ++queued;
  }
  return queued;
}

}  // namespace tarnwick
