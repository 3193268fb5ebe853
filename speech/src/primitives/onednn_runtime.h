// Where oneDNN's primitives run: on the calling thread's team (platform/team.h). Debian's
// oneDNN for Linux is built on OpenMP and finds the team by itself; the Windows build's oneDNN
// is built for a threadpool and is handed the team through a stream.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

namespace tarnwick::speech::primitives {

// A stream whose primitives run on the team of the thread that executes them.
dnnl::stream team_stream(const dnnl::engine& engine);

// The calling thread's team size, which oneDNN splits the work of primitives made from now on
// for (it then runs that many parts whatever the team is).
int team_for_new_primitives();

}  // namespace tarnwick::speech::primitives
