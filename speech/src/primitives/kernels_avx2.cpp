// The kernels for CPUs with AVX2.
#include <immintrin.h>

#include "primitives/kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#define KERNEL_ISA avx2
#define KERNEL_ISA_NAME "avx2"
#define KERNEL_HALF 256  // width of the half-precision conversion instructions used
#define KERNEL_ROWS 2  // attention rows that fit the vector registers
#include "primitives/kernels_impl.inc"
#pragma GCC pop_options
