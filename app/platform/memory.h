// Handing freed memory back to the system, one file per platform.
#pragma once

namespace tarnwick::platform {

// Returns the allocator's free pages to the system, after a burst of large allocations (a big
// request body and what was parsed from it) that would otherwise stay in the process.
void release_free_memory();

}  // namespace tarnwick::platform
