#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "app/speech/whisper_engine.h"
#include "speech/whisper.h"

namespace tarnwick {
namespace {

// Confines the calling thread to the first `n` processors it may use, for the test's length.
class AffinityScope {
 public:
  explicit AffinityScope(int n) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &fewer);
        ++kept;
      }
    }
    ok_ = sched_setaffinity(0, sizeof fewer, &fewer) == 0;
  }
  ~AffinityScope() { sched_setaffinity(0, sizeof saved_, &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(ThreadCount, FollowsTheProcessorsThisProcessMayUseNotTheMachine) {
  for (int allowed : {1, 2, 3}) {
    AffinityScope scope(allowed);
    ASSERT_TRUE(scope.ok());
    cpu_set_t now;
    sched_getaffinity(0, sizeof now, &now);
    const int usable = CPU_COUNT(&now);  // fewer when the machine itself has fewer
    EXPECT_EQ(speech::default_threads(), usable) << allowed << " allowed";
    EXPECT_EQ(whisper_thread_count(0), usable);
    EXPECT_EQ(whisper_thread_count(3), 3);  // a setting is taken as it is
  }
  // Never more than 4, however many the machine has.
  EXPECT_LE(speech::default_threads(), 4);
  EXPECT_GE(speech::default_threads(), 1);
}

}  // namespace
}  // namespace tarnwick
