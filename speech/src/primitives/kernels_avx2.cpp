// The kernels for CPUs with AVX2.
#include "primitives/kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#define KERNEL_ISA avx2
#define KERNEL_ISA_NAME "avx2"
#include "primitives/kernels_impl.inc"
#pragma GCC pop_options
