#include "primitives/threads.h"

#include <omp.h>

#include <algorithm>

#include "platform/cpus.h"
#include "speech/whisper.h"

namespace tarnwick::speech::primitives {

int resolve_threads(int requested) {
  return requested > 0 ? requested : default_threads();
}

ThreadScope::ThreadScope(int threads) : previous_(omp_get_max_threads()) {
  omp_set_num_threads(threads);
}

ThreadScope::~ThreadScope() { omp_set_num_threads(previous_); }

}  // namespace tarnwick::speech::primitives

namespace tarnwick::speech {

int default_threads() { return std::clamp(platform::usable_cpus(), 1, 4); }

}  // namespace tarnwick::speech
