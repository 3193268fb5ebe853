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

  Table() : sets{avx512::make_kernels(), avx2::make_kernels(), generic::make_kernels()} {
    __builtin_cpu_init();
    const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                          __builtin_cpu_supports("f16c");
    const bool has_avx512 = has_avx2 && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    if (has_avx512) runnable[count++] = &sets[0];
    if (has_avx2) runnable[count++] = &sets[1];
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
