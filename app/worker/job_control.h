// Which job the worker is busy with, so that a request can stop it.
//
// A task for a job (process_video, or rerender_clip of one of its clips) holds a JobRun while it
// runs: the job is registered as the running one, and a Cancellation is installed for the task's
// thread, so stop_job() from a server thread flags the task and kills its media tool at once.
// The registry's lock also orders a request's decision "not running" against a task's start.
// When a run ends, job_lifecycle settles what happened to the job meanwhile (a cancel, a delete).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/utils/cancellation.h"

namespace tarnwick {

// The error_message of a job stopped by the user.
inline constexpr const char* CANCELLED_MESSAGE = "Cancelled";

class JobRun {
 public:
  // Registers `job_id` as the running job; the calling thread's work answers to this run's
  // Cancellation until the destructor, which unregisters, wakes any waiting request and tells
  // job_lifecycle (job_task_ended).
  explicit JobRun(const std::string& job_id);
  ~JobRun();
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  bool cancelled() const { return cancellation_.cancelled(); }

 private:
  std::string job_id_;
  Cancellation cancellation_;
  CancellationScope scope_;
};

// Under the registry's lock: when a task of `job_id` runs (also underneath an urgent task it gave
// way to), cancels it (killing its media tool)
// and returns true; otherwise calls `when_idle` (still under the lock, so no task of the job can
// start meanwhile: it would see what `when_idle` stored) and returns false.
bool stop_job(const std::string& job_id, const std::function<void()>& when_idle);

// Waits until no task of `job_id` runs. Returns false when `timeout` passed first.
bool wait_until_job_stopped(const std::string& job_id, std::chrono::milliseconds timeout);

}  // namespace tarnwick
