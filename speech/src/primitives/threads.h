// The OpenMP team size for one call into the engine, restored when the call ends so that the
// caller's thread keeps its own setting; and, for the automatic thread count, how large that
// team should be while other programs compete for the processors.
#pragma once

#include <optional>

#include "platform/processor_load.h"

namespace tarnwick::speech::primitives {

// 0 means default_threads(): one per usable core, at most 4 (beyond 4 the decoder gains little:
// it waits on memory).
int resolve_threads(int requested);

class ThreadScope {
 public:
  explicit ThreadScope(int threads);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  int previous_;
};

// Processors' worth of work that other processes did between two readings: the usable
// processors' busy time less this process's own, per second of wall time. 0 when the readings
// cannot be compared (no time between them).
double others_busy(const platform::ProcessorTimes& before, const platform::ProcessorTimes& after);

// The team for the next stretch of work when `others_busy` processors' worth of other work
// competes: one thread per processor left free, to the nearest, within [1, most].
//
// A team larger than that loses more than it gains: its threads meet at a barrier after every
// parallel step (hundreds per decoded token), and each time one of them has lost its processor
// to another program the rest wait for a whole scheduler time slice. The processors others use
// are counted from their usage while we ran, which under contention is below their demand; the
// next window sees more of it and shrinks again (a busy loop per processor: 2 threads measure
// 1 processor used by others, 1 thread then measures 1.3, so 1 stays).
int team_size(double others_busy, int processors, int most);

// The team of each window of a transcription under the automatic thread count: from the load
// since the previous call, or at the first call (or after less than MIN_SPAN) from the threads
// of other programs ready to run at this instant.
class TeamChooser {
 public:
  static constexpr double MIN_SPAN = 0.5;  // seconds: shorter spans hold a few clock ticks only

  explicit TeamChooser(int most);  // most: the team with the machine to itself
  int next();

 private:
  int most_;
  std::optional<platform::ProcessorTimes> last_;
};

}  // namespace tarnwick::speech::primitives
