// The engine's thread team: each thread that calls into the engine has one, of the size its
// ThreadScope sets, and every parallel loop of the engine runs on it.
//
// On Linux the team is OpenMP's, which Debian's oneDNN also runs on. On Windows it is a pool of
// our own that oneDNN is handed through its threadpool interface: MinGW's OpenMP runtime makes
// and waits on kernel semaphores at every parallel step (about 200 µs each under Wine, against
// a microsecond here), where the pool spins briefly and then waits on an address.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tarnwick::speech::platform {

// The size of the calling thread's team, and setting it (1 or more).
int team_threads();
void set_team_threads(int threads);

// Whether the calling thread is running team work (a nested run then stays on it).
bool in_team_work();

// Calls part(context, thread, threads) once on each of the `threads` threads of the calling
// thread's team, the calling thread being thread 0, and returns when all have returned. With
// `parallel` false, a team of one, or from inside team work, only the calling thread runs it,
// as thread 0 of 1. `part` must not throw.
using TeamPart = void (*)(void* context, int thread, int threads);
void run_team(TeamPart part, void* context, bool parallel);

// Part `part` of `parts` of [0, n): contiguous, in order, sizes differing by one at most (as
// OpenMP's static schedule splits a loop).
inline std::pair<int64_t, int64_t> share(int64_t n, int part, int parts) {
  const int64_t size = n / parts;
  const int64_t extra = n % parts;
  const int64_t begin = part * size + std::min<int64_t>(part, extra);
  return {begin, begin + size + (part < extra ? 1 : 0)};
}

// Runs body(thread, threads) on every thread of the team (see run_team).
template <typename Body>
void on_team(Body&& body, bool parallel = true) {
  run_team([](void* c, int thread, int threads) { (*static_cast<Body*>(c))(thread, threads); }, &body,
           parallel);
}

// body(i, thread) for every i in [0, n), split among the team as share() does.
template <typename Body>
void parallel_for(int64_t n, Body&& body, bool parallel = true) {
  on_team(
      [&](int thread, int threads) {
        const auto [begin, end] = share(n, thread, threads);
        for (int64_t i = begin; i < end; ++i) body(i, thread);
      },
      parallel && n > 1);
}

}  // namespace tarnwick::speech::platform
