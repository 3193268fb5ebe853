// The kernels for CPUs with AVX512.
#include "primitives/kernels.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c,prefer-vector-width=512")
#define KERNEL_ISA avx512
#define KERNEL_ISA_NAME "avx512"
#include "primitives/kernels_impl.inc"
#pragma GCC pop_options
