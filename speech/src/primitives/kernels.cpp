#include "primitives/kernels.h"

namespace tarnwick::speech::primitives {

namespace avx512 {
Kernels make_kernels();
}
namespace avx2 {
Kernels make_kernels();
}
namespace generic {
Kernels make_kernels();
}

namespace {

struct Table {
  Kernels sets[3];
  const Kernels* runnable[3];
  int count = 0;

  // A kernel set is made only where it can run: the files of the wider instruction sets are
  // compiled for them, and even building their table may use those instructions.
  Table() : sets{} {
    __builtin_cpu_init();
    const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                          __builtin_cpu_supports("f16c");
    const bool has_avx512 = has_avx2 && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    if (has_avx512) {
      sets[0] = avx512::make_kernels();
      runnable[count++] = &sets[0];
    }
    if (has_avx2) {
      sets[1] = avx2::make_kernels();
      runnable[count++] = &sets[1];
    }
    sets[2] = generic::make_kernels();
    runnable[count++] = &sets[2];
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

const Kernels& kernels() { return *table().runnable[0]; }

const Kernels* const* runnable_kernels(int* count) {
  *count = table().count;
  return table().runnable;
}

}  // namespace tarnwick::speech::primitives
