// The kernels for any x86-64 CPU (the build's baseline).
#include "primitives/kernels.h"

#pragma GCC push_options

#define KERNEL_ISA generic
#define KERNEL_ISA_NAME "generic"
#define KERNEL_HALF 0  // width of the half-precision conversion instructions used
#define KERNEL_ROWS 1  // attention rows that fit the vector registers
#include "primitives/kernels_impl.inc"
#pragma GCC pop_options
