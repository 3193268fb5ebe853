#include "app/worker/job_control.h"

#include <condition_variable>
#include <mutex>

#include "app/worker/job_lifecycle.h"

namespace tarnwick {

namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable stopped;
  std::string running_job;                 // guarded by mutex; "" when none
  Cancellation* running_cancel = nullptr;  // guarded by mutex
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
  r.running_job = job_id_;
  r.running_cancel = &cancellation_;
}

JobRun::~JobRun() {
  Registry& r = _registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.running_cancel == &cancellation_) {
      r.running_job.clear();
      r.running_cancel = nullptr;
    }
  }
  r.stopped.notify_all();
  // However the task ends, a cancel or delete it was told of is settled now.
  try {
    job_task_ended(job_id_);
  } catch (...) {
  }
}

bool stop_job(const std::string& job_id, const std::function<void()>& when_idle) {
  Registry& r = _registry();
  std::lock_guard lock(r.mutex);
  if (r.running_cancel && r.running_job == job_id) {
    r.running_cancel->cancel();
    return true;
  }
  if (when_idle) when_idle();
  return false;
}

bool wait_until_job_stopped(const std::string& job_id, std::chrono::milliseconds timeout) {
  Registry& r = _registry();
  std::unique_lock lock(r.mutex);
  return r.stopped.wait_for(lock, timeout, [&] { return r.running_job != job_id; });
}

}  // namespace tarnwick
