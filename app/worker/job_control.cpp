#include "app/worker/job_control.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/worker/job_lifecycle.h"

namespace tarnwick {

namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable stopped;
  // Guarded by mutex: the runs in progress, innermost last. A task that gives way to an urgent
  // one (run_waiting_urgent_tasks) is still running underneath it.
  std::vector<std::pair<std::string, Cancellation*>> runs;
};

// Never destroyed: the detached worker may still hold a JobRun while the process exits.
Registry& _registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

JobRun::JobRun(const std::string& job_id) : job_id_(job_id), scope_(cancellation_) {
  Registry& r = _registry();
  std::lock_guard lock(r.mutex);
  r.runs.emplace_back(job_id_, &cancellation_);
}

JobRun::~JobRun() {
  Registry& r = _registry();
  bool last = false;
  {
    std::lock_guard lock(r.mutex);
    std::erase_if(r.runs, [&](const auto& run) { return run.second == &cancellation_; });
    last = std::none_of(r.runs.begin(), r.runs.end(),
                        [&](const auto& run) { return run.first == job_id_; });
  }
  r.stopped.notify_all();
  // However the job's last task ends, a cancel or delete it was told of is settled now.
  if (last) try {
      job_task_ended(job_id_);
    } catch (...) {
    }
}

bool stop_job(const std::string& job_id, const std::function<void()>& when_idle) {
  Registry& r = _registry();
  std::lock_guard lock(r.mutex);
  bool running = false;
  for (const auto& [job, cancellation] : r.runs)
    if (job == job_id) {
      cancellation->cancel();
      running = true;
    }
  if (!running && when_idle) when_idle();
  return running;
}

bool wait_until_job_stopped(const std::string& job_id, std::chrono::milliseconds timeout) {
  Registry& r = _registry();
  std::unique_lock lock(r.mutex);
  return r.stopped.wait_for(lock, timeout, [&] {
    return std::none_of(r.runs.begin(), r.runs.end(),
                        [&](const auto& run) { return run.first == job_id; });
  });
}

}  // namespace tarnwick
