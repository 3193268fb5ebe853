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

  // Each set is made only on a processor that runs it: the AVX-512 file is compiled for
  // AVX-512 throughout, and even filling in its table may use those instructions.
  Table() {
    __builtin_cpu_init();
    const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                          __builtin_cpu_supports("f16c");
    const bool has_avx512 = has_avx2 && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    if (has_avx512) add(avx512::make_kernels());
    if (has_avx2) add(avx2::make_kernels());
    add(generic::make_kernels());
  }

  void add(const Kernels& k) {
    sets[count] = k;
    runnable[count] = &sets[count];
    ++count;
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
