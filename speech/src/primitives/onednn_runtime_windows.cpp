/*
 * Adapts the platform's thread team to oneDNN's threadpool interface: a stream made here hands its
 * parallel steps to TeamThreadpool, which runs them on the team of whichever thread executes the
 * primitive.
 */
#include "primitives/onednn_runtime.h"

#include <oneapi/dnnl/dnnl_threadpool.h>
#include <oneapi/dnnl/dnnl_threadpool.hpp>

#include "platform/team.h"

namespace tarnwick::speech::primitives {

namespace {

// oneDNN's view of the executing thread's team: stateless, so one serves every stream.
class TeamThreadpool final : public dnnl::threadpool_interop::threadpool_iface {
 public:
  int get_num_threads() const override { return platform::team_threads(); }
  bool get_in_parallel() const override { return platform::in_team_work(); }
  uint64_t get_flags() const override { return 0; }  // synchronous: done when parallel_for returns
  void parallel_for(int n, const std::function<void(int, int)>& fn) override {
    platform::on_team(
        [&](int thread, int threads) {
          // A thread takes one range of the n parts. fn gets the part's index and n, not the
          // thread's number and team size, because oneDNN split the work for n.
          const auto [begin, end] = platform::share(n, thread, threads);
          for (int64_t i = begin; i < end; ++i) fn(static_cast<int>(i), n);
        },
        n > 1);
  }
};

TeamThreadpool team_threadpool;

}  // namespace

dnnl::stream team_stream(const dnnl::engine& engine) {
  return dnnl::threadpool_interop::make_stream(engine, &team_threadpool);
}

int team_for_new_primitives() {
  const int threads = platform::team_threads();
  dnnl_threadpool_interop_set_max_concurrency(threads);
  return threads;
}

}  // namespace tarnwick::speech::primitives
