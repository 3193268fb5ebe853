// Sharing the processors with other programs: the team size picked from the measured load, the
// load readings it is picked from, and that no team size changes what is heard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "platform/cpus.h"
#include "platform/processor_load.h"
#include "platform/relaunch.h"
#include "primitives/onednn.h"
#include "primitives/threads.h"
#include "speech/reference_case.h"
#include "support/busy_processes.h"
#include "speech/transcribe.h"

using namespace tarnwick;
namespace platform = tarnwick::speech::platform;
namespace primitives = tarnwick::speech::primitives;

namespace {

TEST(TeamSize, OneThreadForEachProcessorOthersLeaveFree) {
  const struct {
    double others;
    int processors, most, team;
  } cases[] = {
      {0.0, 2, 2, 2},     // an idle machine: all of it
      {0.3, 2, 2, 2},     // background noise is not worth a processor
      {0.6, 2, 2, 1},     // most of a processor taken
      {1.0, 2, 2, 1},     // two threads beside two busy loops see them use one processor...
      {1.33, 2, 2, 1},    // ...and one thread then sees 1.33: it stays at one
      {2.0, 2, 2, 1},     // at least one thread, however busy the machine
      {7.0, 2, 2, 1},     // a runnable count far above the processors
      {-0.1, 2, 2, 2},    // a reading a little below nothing
      {0.0, 16, 4, 4},    // never more than the most
      {10.4, 16, 4, 4},   // 5.6 processors free
      {13.0, 16, 4, 3},
      {15.6, 16, 4, 1},
      {0.0, 1, 4, 1},     // the processors bound it too
      {0.0, 2, 0, 1},     // a nonsense ceiling still gives a team
  };
  for (const auto& c : cases)
    EXPECT_EQ(primitives::team_size(c.others, c.processors, c.most), c.team)
        << c.others << " busy of " << c.processors << ", at most " << c.most;
}

TEST(TeamSize, OthersWorkIsTheBusyTimeLessOurOwnPerSecond) {
  using T = platform::ProcessorTimes;
  const struct {
    const char* what;
    T before, after;
    double others;
  } cases[] = {
      {"half of the busy time ours", {10, 100, 5, 2}, {12, 104, 7, 2}, 1.0},
      {"all of it others'", {0, 0, 0, 2}, {1.5, 3, 0, 2}, 2.0},
      {"all of it ours", {0, 0, 0, 2}, {2, 4, 4, 2}, 0.0},
      {"own time above the ticks counted", {0, 0, 0, 2}, {1, 1.99, 2, 2}, 0.0},
      {"no time between the readings", {5, 10, 1, 2}, {5, 12, 1, 2}, 0.0},
      {"a clock going back", {5, 10, 1, 2}, {4, 12, 1, 2}, 0.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(primitives::others_busy(c.before, c.after), c.others, 1e-9) << c.what;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

TEST(LoadReadings, CountTheUsableProcessorsAndThisProcessesOwnTime) {
  const auto before = platform::processor_times();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->processors, platform::usable_cpus());
  const double cpu0 = process_cpu_seconds();
  volatile double x = 1.0;
  while (process_cpu_seconds() - cpu0 < 0.2) x = x * 1.0000001 + 1e-9;
  const auto after = platform::processor_times();
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(after->wall, before->wall);
  EXPECT_GE(after->busy, before->busy);
  EXPECT_NEAR(after->own - before->own, process_cpu_seconds() - cpu0, 0.02);
  // Our own spinning is not others' work; whatever else runs on the machine may be.
  const auto runnable = platform::others_runnable_now();
  ASSERT_TRUE(runnable.has_value());
  EXPECT_GE(*runnable, 0);
}

// Other programs keeping every processor busy leave one thread: at once (from the threads
// ready to run) and after a measured span (from their processor time).
TEST(LoadReadings, ProgramsKeepingEveryProcessorBusyLeaveOneThread) {
  const int processors = platform::usable_cpus();
  primitives::TeamChooser chooser(4);
  test::BusyProcesses busy(processors);
  ASSERT_EQ(busy.count(), static_cast<size_t>(processors));
  const auto start = platform::processor_times();
  ASSERT_TRUE(start.has_value());
  EXPECT_GE(platform::others_runnable_now().value_or(-1), processors);
  EXPECT_EQ(chooser.next(), 1);  // right after construction: the snapshot
  std::this_thread::sleep_for(std::chrono::duration<double>(primitives::TeamChooser::MIN_SPAN + 0.2));
  const auto end = platform::processor_times();
  ASSERT_TRUE(end.has_value());
  EXPECT_GT(primitives::others_busy(*start, *end), processors - 0.5);
  EXPECT_EQ(chooser.next(), 1);  // from the span
}

// A session with the automatic count shrinks its team beside programs that keep every
// processor busy, except where oneDNN's float products would round differently with another
// team (CTest runs this under DNNL_MAX_CPU_ISA=AVX2 too, where they do): there what is heard
// must not depend on the load, and the team stays whole.
TEST(LoadReadings, AnAutomaticSessionShrinksOnlyWhereResultsStayTheSame) {
  using test::speech::ReferenceCase;
  const ReferenceCase& c = ReferenceCase::get();
  const bool shrinks = primitives::team_size_keeps_results();
  speech::WhisperSession session(c.model("int8"), 0);
  test::BusyProcesses busy(platform::usable_cpus());
  session.encode(c.window());
  EXPECT_EQ(session.threads(), shrinks ? 1 : speech::default_threads());
}

// ---- the spin setting, given to the OpenMP library by running the program again --------------

constexpr const char* PROBE_VARIABLE = "TARNWICK_TEST_RELAUNCH";
constexpr const char* REPORT_FILE = "TARNWICK_TEST_RELAUNCH_REPORT";

// The test runs twice: here, and as the new run it starts, which asks for the relaunch once
// more (that must return: the variable is set now) and reports its environment and process id.
TEST(Relaunch, RunsTheProgramAgainOnceWithTheSettingInItsEnvironment) {
  if (const char* report = std::getenv(REPORT_FILE)) {
    char again[] = "again";
    char* argv[] = {again, nullptr};
    platform::relaunch_with(PROBE_VARIABLE, "other", {}, argv);
    const char* value = std::getenv(PROBE_VARIABLE);
    std::ofstream(report) << (value != nullptr ? value : "unset") << " " << getpid();
    return;
  }
  test::TempDir tmp;
  const std::string report = (tmp.path() / "report").string();
  const pid_t child = fork();
  if (child == 0) {
    setenv(REPORT_FILE, report.c_str(), 1);
    unsetenv(PROBE_VARIABLE);
    const int quiet = open("/dev/null", O_WRONLY);  // the new run's own test report
    dup2(quiet, STDOUT_FILENO);
    char name[] = "busy_machine_test";
    char filter[] = "--gtest_filter=Relaunch.RunsTheProgramAgainOnceWithTheSettingInItsEnvironment";
    char* argv[] = {name, filter, nullptr};
    platform::relaunch_with(PROBE_VARIABLE, "42", {}, argv);
    _exit(99);  // not relaunched
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The same process, with the setting.
  EXPECT_EQ(test::read_file(report), "42 " + std::to_string(child));
}

TEST(Relaunch, LeavesTheProgramAloneWhenTheSettingOrAnAlternativeIsThere) {
  char name[] = "never";
  char* argv[] = {name, nullptr};
  setenv(PROBE_VARIABLE, "mine", 1);
  platform::relaunch_with(PROBE_VARIABLE, "42", {}, argv);  // returns: already set
  EXPECT_STREQ(std::getenv(PROBE_VARIABLE), "mine");
  unsetenv(PROBE_VARIABLE);
  setenv("TARNWICK_TEST_RELAUNCH_OTHER", "passive", 1);
  platform::relaunch_with(PROBE_VARIABLE, "42", {"TARNWICK_TEST_RELAUNCH_OTHER"}, argv);  // returns: the user chose
  EXPECT_EQ(std::getenv(PROBE_VARIABLE), nullptr);
  unsetenv("TARNWICK_TEST_RELAUNCH_OTHER");
}

// ---- the team never changes what is heard ---------------------------------------------------

// The logits of a forced decode on the reference window, the session's team changed to
// `teams[i]` before window i.
std::vector<float> logits_with_teams(const std::string& compute, const std::vector<int>& teams) {
  using test::speech::ReferenceCase;
  const ReferenceCase& c = ReferenceCase::get();
  speech::WhisperSession session(c.model(compute), teams.front());
  std::vector<float> out;
  for (size_t w = 0; w < teams.size(); ++w) {
    session.set_threads(teams[w]);
    session.encode(c.window());
    EXPECT_EQ(session.threads(), teams[w]);
    session.start(5);  // a beam search's batch, a 3-token prompt each
    std::vector<int32_t> tokens(5 * 3);
    for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<int32_t>((i * 37 + w * 5) % 250);
    for (int step = 0; step < 4; ++step) {
      const speech::StepResult r = session.step(tokens);
      out.insert(out.end(), r.logits.begin(), r.logits.end());
      tokens.assign(5, static_cast<int32_t>((step * 11 + w) % 250));
    }
  }
  return out;
}

TEST(TeamSize, ChangingTheTeamBetweenWindowsLeavesEveryLogitAsItWas) {
  for (const char* compute : {"int8", "float32"}) {
    // The same tokens for every window in both runs: only the teams differ.
    const std::vector<float> one = logits_with_teams(compute, {1, 1, 1});
    const std::vector<float> changing = logits_with_teams(compute, {1, 3, 2});
    ASSERT_EQ(one.size(), changing.size());
    size_t differing = 0;
    for (size_t i = 0; i < one.size(); ++i) differing += one[i] != changing[i];
    EXPECT_EQ(differing, 0u) << compute;
  }
}

TEST(TeamSize, AnAutomaticTeamHearsWhatOneThreadHears) {
  using test::speech::ReferenceCase;
  std::vector<float> samples(static_cast<size_t>(16000 * 42.5));  // two windows
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0002f * static_cast<float>(i)) + noise(rng);
  const auto heard = [&](int threads) {
    speech::TranscribeOptions o;
    o.max_new_tokens = 24;
    o.threads = threads;
    return speech::transcribe(ReferenceCase::get().model("int8"), samples, o);
  };
  const speech::Transcript one = heard(1);
  ASSERT_FALSE(one.segments.empty());
  for (int threads : {0, 3}) {
    const speech::Transcript t = heard(threads);
    ASSERT_EQ(t.segments.size(), one.segments.size()) << threads << " threads";
    for (size_t i = 0; i < t.segments.size(); ++i) {
      const speech::Segment &a = t.segments[i], &b = one.segments[i];
      EXPECT_EQ(a.tokens, b.tokens) << threads << " threads, segment " << i;
      EXPECT_EQ(a.start, b.start);
      EXPECT_EQ(a.end, b.end);
      ASSERT_EQ(a.words.size(), b.words.size());
      for (size_t k = 0; k < a.words.size(); ++k) {
        EXPECT_EQ(a.words[k].text, b.words[k].text);
        EXPECT_EQ(a.words[k].start, b.words[k].start);
        EXPECT_EQ(a.words[k].probability, b.words[k].probability);
      }
    }
  }
}

}  // namespace
