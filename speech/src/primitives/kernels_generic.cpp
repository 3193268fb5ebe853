// The kernels for any x86-64 CPU (the build's baseline).
#include "primitives/kernels.h"

#pragma GCC push_options

#define KERNEL_ISA generic
#define KERNEL_ISA_NAME "generic"
#include "primitives/kernels_impl.inc"
#pragma GCC pop_options
