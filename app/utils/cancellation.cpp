/*
 * Lets one thread stop another's work through an atomic flag and a mutex-guarded child id. A
 * thread-local pointer names the current Cancellation, and scopes save and restore it, so nested
 * scopes must end in reverse order.
 */
#include "app/utils/cancellation.h"

namespace tarnwick {

namespace {
thread_local Cancellation* _current = nullptr;
}  // namespace

void Cancellation::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_.store(true, std::memory_order_release);
  if (child_ > 0) platform::kill_child(child_);
}

void Cancellation::throw_if_cancelled() const {
  if (cancelled()) throw Cancelled();
}

void Cancellation::watch_child(platform::ChildId child) {
  std::lock_guard lock(mutex_);
  child_ = child;
  // Setting and testing the flag under one lock means a child registered around a cancel is killed
  // by one side or the other.
  if (cancelled_.load(std::memory_order_acquire)) platform::kill_child(child);
}

void Cancellation::clear_child() {
  std::lock_guard lock(mutex_);
  child_ = -1;
}

Cancellation* current_cancellation() { return _current; }

CancellationScope::CancellationScope(Cancellation& c) : previous_(_current) { _current = &c; }
CancellationScope::~CancellationScope() { _current = previous_; }

void throw_if_cancelled() {
  if (_current) _current->throw_if_cancelled();
}

}  // namespace tarnwick
