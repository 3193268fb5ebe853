#include "primitives/threads.h"

#include <omp.h>

#include <algorithm>
#include <thread>

namespace tarnwick::speech::primitives {

int resolve_threads(int requested) {
  if (requested > 0) return requested;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, 4);
}

ThreadScope::ThreadScope(int threads) : previous_(omp_get_max_threads()) {
  omp_set_num_threads(threads);
}

ThreadScope::~ThreadScope() { omp_set_num_threads(previous_); }

}  // namespace tarnwick::speech::primitives
