// Stopping one thread's work from another: a flag the work checks between its steps, and the
// child process it is waiting on, killed the moment the flag is set.
//
// The worker installs a Cancellation for the task it runs (CancellationScope); the child
// runner (app/platform/process.h) registers each child with the calling thread's Cancellation, so cancelling a job
// kills its media tool without the caller knowing which one is running.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "app/platform/process.h"

namespace tarnwick {

// Thrown by work that notices it was cancelled. Message: "Cancelled".
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("Cancelled") {}
};

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Sets the flag and kills the registered child (platform::kill_child), if any. Any thread;
  // idempotent.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Throws Cancelled when the flag is set.
  void throw_if_cancelled() const;

  // The child the owning thread now waits on; killed at once when already cancelled. Clear it
  // before reaping the child, so a recycled process id is never killed.
  void watch_child(platform::ChildId child);
  void clear_child();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  platform::ChildId child_ = -1;  // guarded by mutex_
};

// The Cancellation that the calling thread's work answers to, or nullptr.
Cancellation* current_cancellation();

// Makes `c` the calling thread's Cancellation for the scope's lifetime.
class CancellationScope {
 public:
  explicit CancellationScope(Cancellation& c);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  Cancellation* previous_;
};

// current_cancellation()->throw_if_cancelled(), when there is one.
void throw_if_cancelled();

}  // namespace tarnwick
