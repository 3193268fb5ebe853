// The OpenMP team size for one call into the engine, restored when the call ends so that the
// caller's thread keeps its own setting.
#pragma once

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

}  // namespace tarnwick::speech::primitives
