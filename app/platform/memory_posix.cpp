#include "app/platform/memory.h"

#include <malloc.h>

namespace tarnwick::platform {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace tarnwick::platform
