// The kernels for CPUs with AVX512.
#include <immintrin.h>

#include "primitives/kernels.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c,prefer-vector-width=512")
#define KERNEL_ISA avx512
#define KERNEL_ISA_NAME "avx512"
#define KERNEL_HALF 512  // width of the half-precision conversion instructions used
#define KERNEL_ROWS 6  // attention rows that fit the vector registers (5 beams in one pass)
#include "primitives/kernels_impl.inc"
#pragma GCC pop_options
