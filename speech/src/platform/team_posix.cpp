/*
 * Runs team work in an OpenMP parallel region, or as a plain call on the calling thread when the
 * region would be unwanted, single-threaded or nested.
 */
#include <omp.h>

#include "platform/team.h"

namespace tarnwick::speech::platform {

int team_threads() { return omp_get_max_threads(); }

void set_team_threads(int threads) { omp_set_num_threads(threads < 1 ? 1 : threads); }

bool in_team_work() { return omp_in_parallel() != 0; }

void run_team(TeamPart part, void* context, bool parallel) {
  if (!parallel || omp_get_max_threads() == 1 || omp_in_parallel()) {
    part(context, 0, 1);
    return;
  }
#pragma omp parallel
  part(context, omp_get_thread_num(), omp_get_num_threads());
}

}  // namespace tarnwick::speech::platform
