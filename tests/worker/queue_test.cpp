/*
 * Exercises the process-wide task queue and its single worker thread through the public functions.
 * Most tests hold the worker inside a first task with a promise, queue more work behind it, open
 * the gate and then compare what ran with what was queued. drain() and wait_until_idle() mark the
 * point after which results may be read. The queue and worker outlive a single test, so each test
 * has to leave the queue empty. Failure lines are checked by redirecting the stderr descriptor to
 * a file.
 */
#include "app/worker/queue.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.h"

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

// Standard error, captured at the descriptor level for the life of the object.
class CapturedStderr {
 public:
  // Flushing first sends text buffered earlier to the real stderr and not into the capture. The
  // duplicate in saved_ keeps the original target reachable after dup2 replaces it.
  CapturedStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // Ends the capture before reading: restore() flushes what stdio still buffers into the file, and
  // later output goes to the real stderr again.
  std::string text() {
    restore();
    return test::read_file(file_);
  }

 private:
  void restore() {
    // A negative saved_ means already restored, so the destructor does nothing after text() has
    // been called.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Declared before file_, whose initializer builds a path inside this folder.
  test::TempDir dir_;
  std::filesystem::path file_ = dir_ / "stderr.txt";
  int saved_ = -1;
};

// Waits until every task queued so far has run.
void drain() {
  // Relies on queue order: the marker task runs after everything queued before it. It needs a
  // started worker, otherwise the wait ends in a failure after 10 seconds.
  std::promise<void> done;
  auto f = done.get_future();
  enqueue("drain", [&done](const std::string&) { done.set_value(); }, "");
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
}

// Reads thread names from Linux's /proc, where each comm file ends in a newline that has to go
// before the comparison. The name is 15 characters long, the most Linux keeps for a thread.
std::vector<std::string> worker_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = test::read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == "tarnwick-worker") names.push_back(comm);
  }
  return names;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(TaskQueue, RunsTasksOneAtATimeInQueueOrderOnTheWorkerThread) {
  start_worker();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::string> threads;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // Queued before the worker can take any: the first task holds it until all are in.
  std::promise<void> all_queued;
  auto gate = all_queued.get_future().share();
  for (int i = 0; i < 50; ++i) {
    enqueue("process_video", [&, i, gate](const std::string& arg) {
      if (i == 0) gate.wait();
      // The counter would reach 2 if a second task started before the first had left. The 1 ms
      // sleep below widens the window in which such an overlap would be noticed.
      if (++running > 1) overlapped = true;
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(m);
        order.push_back(std::stoi(arg));
        threads.emplace_back(name);
      }
      std::this_thread::sleep_for(1ms);
      --running;
    }, std::to_string(i));
  }
  all_queued.set_value();
  drain();
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
  for (const auto& t : threads) EXPECT_EQ(t, "tarnwick-worker");
}

// The exception must end with its own task: the worker survives, writes one failure line with type
// and message, and goes on to the next task.
TEST(TaskQueue, AFailingTaskIsLoggedOnceAndTheNextTaskRuns) {
  start_worker();
  const std::string id = "1f0c2d9e-5b7a-4c1e-9a3f-0d2b6e8c4a71";
  CapturedStderr captured;
  // A plain bool is enough, because drain() waits on a future that is set after the task has
  // written it.
  bool next_ran = false;
  enqueue("process_video", [](const std::string&) { throw std::runtime_error("ffprobe failed"); }, id);
  enqueue("rerender_clip", [&](const std::string&) { next_ran = true; }, "c1");
  drain();
  const std::string log = captured.text();
  EXPECT_TRUE(next_ran);
  const std::string expected = "Background task process_video('" + id +
                               "',) failed\nstd::runtime_error: ffprobe failed\n";
  EXPECT_EQ(occurrences(log, expected), 1u) << log;
  EXPECT_EQ(occurrences(log, "Background task"), 1u) << log;
}

// The expected text follows Python's repr of a one-element tuple: single quotes by default, double
// quotes if the text holds only a single quote, and a backslash before the single quote if it
// holds both kinds. Backslashes and newlines are escaped, which keeps the argument on one line.
TEST(TaskQueue, TheFailureLineQuotesItsArgumentAsATuple) {
  start_worker();
  struct Case {
    std::string arg;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"abc", "('abc',)"},
      {"it's", "(\"it's\",)"},
      {"both ' and \"", "('both \\' and \"',)"},
      {"back\\slash\nnewline", "('back\\\\slash\\nnewline',)"},
      {"", "('',)"},
  };
  CapturedStderr captured;
  for (const auto& c : cases)
    enqueue("rerender_clip", [](const std::string&) { throw std::invalid_argument("bad"); }, c.arg);
  enqueue("process_video", [](const std::string&) { throw 42; }, "x");
  drain();
  const std::string log = captured.text();
  for (const auto& c : cases)
    EXPECT_EQ(occurrences(log, "Background task rerender_clip" + c.shown + " failed\n"
                               "std::invalid_argument: bad\n"), 1u) << c.shown << "\n" << log;
  // Something that is not an exception class still gets its type named.
  EXPECT_EQ(occurrences(log, "Background task process_video('x',) failed\nint\n"), 1u) << log;
}

TEST(TaskQueue, StartingTheWorkerTwiceLeavesOneThread) {
  start_worker();
  start_worker();
  drain();
  EXPECT_EQ(worker_thread_names().size(), 1u);
}

// The worker stays blocked until all 10000 calls have returned. An enqueue that waited for the
// worker or for room in the queue would hang here, since release is set afterwards.
TEST(TaskQueue, EnqueueNeverWaitsForTheWorker) {
  start_worker();
  std::promise<void> release;
  auto gate = release.get_future().share();
  enqueue("process_video", [gate](const std::string&) { gate.wait(); }, "busy");
  std::atomic<int> ran{0};
  for (int i = 0; i < 10000; ++i) enqueue("rerender_clip", [&](const std::string&) { ++ran; }, "c");
  release.set_value();
  drain();
  EXPECT_EQ(ran.load(), 10000);
}

}  // namespace

// Three sleeps of 50 ms make an early return visible: finished would then be below 3.
TEST(TaskQueue, WaitUntilIdleReturnsOnlyAfterEveryQueuedTaskHasRun) {
  start_worker();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    enqueue("process_video", [&finished](const std::string&) {
      std::this_thread::sleep_for(50ms);
      ++finished;
    }, "job");
  }
  wait_until_idle();
  EXPECT_EQ(finished.load(), 3);
  wait_until_idle();  // nothing queued: returns at once
}

TEST(TaskQueue, ATaskAlreadyWaitingIsNotQueuedTwice) {
  start_worker();
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> started;
  enqueue(
      "rerender_clip",
      [gate, &started](const std::string&) {
        started.set_value();
        gate.wait();
      },
      "a");
  EXPECT_TRUE(worker_busy());
  // Makes sure that "a" has left the waiting list and is running before the loop queues it again.
  started.get_future().wait();
  // The running copy does not count: its inputs were read before the later trims.
  std::vector<std::string> ran;
  std::mutex m;
  auto record = [&](const std::string& arg) {
    std::lock_guard lock(m);
    ran.push_back(arg);
  };
  int added = 0;
  for (int i = 0; i < 50; ++i) {
    // Adds 1 for each accepted call. Of 100 calls the first for "a" and the first for "b" succeed,
    // which gives 2.
    added += enqueue_unless_waiting("rerender_clip", record, "a");
    added += enqueue_unless_waiting("rerender_clip", record, "b");
  }
  EXPECT_TRUE(enqueue_unless_waiting("process_video", record, "a"));  // another task, same id
  release.set_value();
  wait_until_idle();
  EXPECT_EQ(added, 2);
  // The last "a" is the process_video entry: a waiting task is matched by name and argument
  // together.
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_FALSE(worker_busy());
}

// The long task is held while one ordinary and two urgent tasks are queued behind it. Its first
// call to run_waiting_urgent_tasks() runs both edits in their order, between its two pieces; "next
// job" was queued earliest and still runs last.
TEST(TaskQueue, UrgentTasksGoFirstAndALongTaskGivesWayToThemBetweenItsPieces) {
  start_worker();
  std::vector<std::string> ran;
  std::mutex m;
  auto record = [&](const std::string& what) {
    std::lock_guard lock(m);
    ran.push_back(what);
  };
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> started;
  // A long task in pieces: after each it lets urgent work waiting by then run.
  enqueue(
      "process_video",
      [&, gate](const std::string&) {
        started.set_value();
        gate.wait();
        record("piece 1");
        EXPECT_GE(run_waiting_urgent_tasks(), 0.0);
        record("piece 2");
        EXPECT_EQ(run_waiting_urgent_tasks(), 0.0);  // nothing waits any more
      },
      "long");
  started.get_future().wait();
  enqueue("process_video", record, "next job");
  EXPECT_TRUE(enqueue_urgent_unless_waiting("rerender_clip", record, "first edit"));
  EXPECT_TRUE(enqueue_urgent_unless_waiting("rerender_clip", record, "second edit"));
  EXPECT_FALSE(enqueue_urgent_unless_waiting("rerender_clip", record, "first edit"));
  // Urgent work never gives way itself, and other threads cannot run it.
  EXPECT_EQ(run_waiting_urgent_tasks(), 0.0);
  release.set_value();
  wait_until_idle();
  EXPECT_EQ(ran, (std::vector<std::string>{"piece 1", "first edit", "second edit", "piece 2",
                                           "next job"}));
}
