#include "app/worker/queue.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "app/utils/demangle.h"

namespace tarnwick {

namespace {

struct Task {
  std::string name;
  TaskFunction func;
  std::string arg;
  bool urgent = false;  // waits ahead of every other kind; see enqueue_urgent_unless_waiting
};

// On the worker thread: whether the task running now is an urgent one (which never gives way).
thread_local bool _on_worker = false;
thread_local bool _running_urgent = false;

struct TaskQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable idle;
  std::deque<Task> tasks;   // guarded by mutex
  bool running = false;     // guarded by mutex: a task is being run now
  bool started = false;     // guarded by mutex; the worker never ends once started
};

// Never destroyed: the detached worker may still be waiting on it while the process exits.
TaskQueue& _task_queue() {
  static TaskQueue* q = new TaskQueue;
  return *q;
}

// The argument as a one-element tuple literal, quoted the way the log has always shown it:
// ('abc',) with single quotes unless the text holds a single quote and no double quote.
std::string _args_repr(const std::string& arg) {
  const bool has_single = arg.find('\'') != std::string::npos;
  const bool has_double = arg.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out = "(";
  out += quote;
  for (unsigned char ch : arg) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += quote;
  out += ",)";
  return out;
}

// "<type>: <message>" of the exception being handled.
std::string _describe_current_exception() {
  const std::string type_name = current_exception_type_name();
  try {
    throw;
  } catch (const std::exception& e) {
    return type_name + ": " + e.what();
  } catch (...) {
    return type_name;
  }
}

void _log_failure(const Task& task, const std::string& description) {
  const std::string text =
      "Background task " + task.name + _args_repr(task.arg) + " failed\n" + description + "\n";
  // One call, so that lines of other threads cannot land in between.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void _worker_loop() {
  TaskQueue& q = _task_queue();
  _on_worker = true;
  for (;;) {
    Task task;
    {
      std::unique_lock lock(q.mutex);
      q.ready.wait(lock, [&] { return !q.tasks.empty(); });
      task = std::move(q.tasks.front());
      q.tasks.pop_front();
      q.running = true;
    }
    _running_urgent = task.urgent;
    try {
      task.func(task.arg);
    } catch (...) {
      _log_failure(task, _describe_current_exception());
    }
    _running_urgent = false;
    task = Task{};  // the task's captures go before anyone is told the queue is idle
    {
      std::lock_guard lock(q.mutex);
      q.running = false;
    }
    q.idle.notify_all();
  }
}

}  // namespace

void enqueue(std::string name, TaskFunction func, std::string arg) {
  TaskQueue& q = _task_queue();
  {
    std::lock_guard lock(q.mutex);
    q.tasks.push_back(Task{std::move(name), std::move(func), std::move(arg)});
  }
  q.ready.notify_one();
}

bool enqueue_unless_waiting(std::string name, TaskFunction func, std::string arg) {
  TaskQueue& q = _task_queue();
  {
    std::lock_guard lock(q.mutex);
    for (const Task& t : q.tasks)
      if (t.name == name && t.arg == arg) return false;
    q.tasks.push_back(Task{std::move(name), std::move(func), std::move(arg)});
  }
  q.ready.notify_one();
  return true;
}

bool worker_busy() {
  TaskQueue& q = _task_queue();
  std::lock_guard lock(q.mutex);
  return q.running || !q.tasks.empty();
}

bool enqueue_urgent_unless_waiting(std::string name, TaskFunction func, std::string arg) {
  TaskQueue& q = _task_queue();
  {
    std::lock_guard lock(q.mutex);
    auto at = q.tasks.begin();
    for (auto it = q.tasks.begin(); it != q.tasks.end(); ++it) {
      if (it->name == name && it->arg == arg) return false;
      if (it->urgent) at = std::next(it);
    }
    q.tasks.insert(at, Task{std::move(name), std::move(func), std::move(arg), true});
  }
  q.ready.notify_one();
  return true;
}

double run_waiting_urgent_tasks() {
  if (!_on_worker || _running_urgent) return 0.0;
  TaskQueue& q = _task_queue();
  const auto began = std::chrono::steady_clock::now();
  bool ran = false;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(q.mutex);
      if (q.tasks.empty() || !q.tasks.front().urgent) break;
      task = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
    ran = true;
    _running_urgent = true;
    try {
      task.func(task.arg);
    } catch (...) {
      _log_failure(task, _describe_current_exception());
    }
    _running_urgent = false;
  }
  return ran ? std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
             : 0.0;
}

size_t remove_waiting(const std::string& name, const std::string& arg) {
  TaskQueue& q = _task_queue();
  std::deque<Task> removed;  // destroyed after the lock is released
  {
    std::lock_guard lock(q.mutex);
    for (auto it = q.tasks.begin(); it != q.tasks.end();) {
      if (it->name == name && it->arg == arg) {
        removed.push_back(std::move(*it));
        it = q.tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!removed.empty()) q.idle.notify_all();
  return removed.size();
}

void start_worker() {
  TaskQueue& q = _task_queue();
  std::lock_guard lock(q.mutex);
  if (q.started) return;
  std::thread worker(_worker_loop);
  pthread_setname_np(worker.native_handle(), "tarnwick-worker");
  // Detached: the worker never keeps the process alive and is abandoned mid-task at exit.
  worker.detach();
  q.started = true;
}

void wait_until_idle() {
  TaskQueue& q = _task_queue();
  std::unique_lock lock(q.mutex);
  // Without a worker nothing queued would ever run: there is nothing to wait for.
  q.idle.wait(lock, [&] { return !q.running && (q.tasks.empty() || !q.started); });
}

}  // namespace tarnwick
