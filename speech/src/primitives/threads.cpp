/*
 * Decides how many threads a call into the engine runs on. ThreadScope sets the team size and puts
 * the previous one back when destroyed. TeamChooser keeps a processor reading between calls,
 * others_busy turns two readings into a load, and team_size turns that load into a thread count.
 */
#include "primitives/threads.h"

#include <algorithm>
#include <cmath>

#include "platform/cpus.h"
#include "platform/team.h"
#include "platform/relaunch.h"
#include "speech/whisper.h"

namespace tarnwick::speech::primitives {

int resolve_threads(int requested) {
  return requested > 0 ? requested : default_threads();
}

ThreadScope::ThreadScope(int threads) : previous_(platform::team_threads()) {
  platform::set_team_threads(threads);
}

ThreadScope::~ThreadScope() { platform::set_team_threads(previous_); }

double others_busy(const platform::ProcessorTimes& before, const platform::ProcessorTimes& after) {
  const double span = after.wall - before.wall;
  // Negated so that a NaN span also gives 0.
  if (!(span > 0)) return 0.0;
  // Clock ticks against exact thread times: a little noise either way, never below nothing.
  return std::max(0.0, ((after.busy - before.busy) - (after.own - before.own)) / span);
}

int team_size(double others_busy, int processors, int most) {
  const double free = static_cast<double>(processors) - std::max(0.0, others_busy);
  // With 4 processors and 1.3 of them busy, 2.7 are free, and 2.7 + 0.5 rounds down to 3 threads.
  const int team = static_cast<int>(std::floor(free + 0.5));
  return std::clamp(team, 1, std::max(1, most));
}

TeamChooser::TeamChooser(int most) : most_(std::max(1, most)), last_(platform::processor_times()) {}

int TeamChooser::next() {
  const std::optional<platform::ProcessorTimes> now = platform::processor_times();
  const int processors = now ? now->processors : platform::usable_cpus();
  double others = 0.0;
  if (now && last_ && now->wall - last_->wall >= MIN_SPAN) {
    others = others_busy(*last_, *now);
    // The baseline moves only after a span long enough to measure, so the next span starts where
    // this one ended.
    last_ = now;
  } else {
    // Keep the older reading: short windows (silence skipped, the end of the audio) add up to
    // a span worth measuring.
    if (!last_) last_ = now;
    if (const std::optional<int> runnable = platform::others_runnable_now()) others = *runnable;
  }
  return team_size(others, processors, most_);
}

}  // namespace tarnwick::speech::primitives

namespace tarnwick::speech {

int default_threads() { return std::clamp(platform::usable_cpus(), 1, 4); }

void use_short_spin_waits(char** argv) {
  platform::relaunch_with("GOMP_SPINCOUNT", SPIN_WAIT, {"OMP_WAIT_POLICY"}, argv);
}

}  // namespace tarnwick::speech
