#include "app/platform/memory.h"

#include <malloc.h>

namespace tarnwick::platform {

void release_free_memory() { ::malloc_trim(0); }

// A fixed threshold also stops glibc from raising it after each large free.
void return_large_blocks_at_once() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace tarnwick::platform
