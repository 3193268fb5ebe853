/*
 * Builds oneDNN's default stream and passes on the calling thread's team size, nothing more.
 */
#include "primitives/onednn_runtime.h"

#include "platform/team.h"

namespace tarnwick::speech::primitives {

dnnl::stream team_stream(const dnnl::engine& engine) { return dnnl::stream(engine); }

int team_for_new_primitives() { return platform::team_threads(); }

}  // namespace tarnwick::speech::primitives
