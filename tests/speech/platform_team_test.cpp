// The engine's thread team (OpenMP on Linux, its own pool on Windows, run here under Wine):
// every index done once, by the thread the split names, on as many threads as the team has.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/team.h"

namespace tarnwick::speech::platform {
namespace {

// Restores the calling thread's team size.
struct TeamSize {
  explicit TeamSize(int threads) : previous(team_threads()) { set_team_threads(threads); }
  ~TeamSize() { set_team_threads(previous); }
  int previous;
};

TEST(Team, SharesSplitARangeInOrderWithoutGapsOrOverlaps) {
  for (int64_t n : {0, 1, 2, 5, 7, 64, 1001})
    for (int parts : {1, 2, 3, 4, 8}) {
      int64_t expected_begin = 0;
      for (int p = 0; p < parts; ++p) {
        const auto [begin, end] = share(n, p, parts);
        EXPECT_EQ(begin, expected_begin) << n << " in " << parts;
        EXPECT_GE(end - begin, n / parts);
        EXPECT_LE(end - begin, n / parts + 1);
        expected_begin = end;
      }
      EXPECT_EQ(expected_begin, n);
    }
}

TEST(Team, EveryIndexRunsOnceOnTheThreadItsShareNames) {
  for (int threads : {1, 2, 3, 4})
    for (int64_t n : {0, 1, 2, 3, 7, 1000}) {
      TeamSize size(threads);
      std::vector<std::atomic<int>> runs(static_cast<size_t>(n));
      std::vector<int> by(static_cast<size_t>(n), -1);
      std::atomic<int> largest_team{0};
      on_team([&](int thread, int team) {
        largest_team = std::max(largest_team.load(), team);
        const auto [begin, end] = share(n, thread, team);
        for (int64_t i = begin; i < end; ++i) {
          ++runs[static_cast<size_t>(i)];
          by[static_cast<size_t>(i)] = thread;
        }
      }, n > 1);
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)], 1) << i << " of " << n;
      if (n > 1) {
        EXPECT_EQ(largest_team, threads);
        EXPECT_EQ(by.front(), 0);  // the first share is the calling thread's
        EXPECT_EQ(by.back(), std::min<int64_t>(threads, n) - 1);
      }
    }
}

TEST(Team, TheCallingThreadIsThreadZeroAndOthersHelp) {
  TeamSize size(3);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> ids(3);
  on_team([&](int thread, int) { ids[static_cast<size_t>(thread)] = std::this_thread::get_id(); });
  EXPECT_EQ(ids[0], caller);
  EXPECT_NE(ids[1], caller);
  EXPECT_NE(ids[2], caller);
  EXPECT_NE(ids[1], ids[2]);
}

TEST(Team, SmallWorkNestedWorkAndATeamOfOneStayOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  {
    TeamSize size(4);
    int calls = 0;
    on_team([&](int thread, int threads) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_EQ(thread, 0);
      EXPECT_EQ(threads, 1);
      ++calls;
    }, false);
    EXPECT_EQ(calls, 1);

    std::atomic<int> inner_teams{0};
    on_team([&](int, int) {
      EXPECT_TRUE(in_team_work());
      on_team([&](int, int threads) { inner_teams += threads; });
    });
    EXPECT_EQ(inner_teams, 4);  // each of the 4 threads ran the inner work alone
    EXPECT_FALSE(in_team_work());
  }
  TeamSize one(1);
  on_team([&](int, int threads) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(threads, 1);
  });
}

// Many short runs back to back, the team growing and shrinking between them, from two calling
// threads at once (each has its own team): a run never misses a part or sees another's.
TEST(Team, ManyShortRunsFromTwoCallersWithChangingTeams) {
  auto caller = [](int seed, int64_t& total) {
    total = 0;
    for (int run = 0; run < 2000; ++run) {
      set_team_threads(1 + (run * 7 + seed) % 4);
      std::atomic<int64_t> sum{0};
      parallel_for(17, [&](int64_t i, int) { sum += i + run; });
      total += sum;
    }
  };
  int64_t a = 0, b = 0;
  std::thread first(caller, 0, std::ref(a));
  std::thread second(caller, 3, std::ref(b));
  first.join();
  second.join();
  int64_t expected = 0;
  for (int run = 0; run < 2000; ++run) expected += 136 + 17 * run;
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
}

}  // namespace
}  // namespace tarnwick::speech::platform
