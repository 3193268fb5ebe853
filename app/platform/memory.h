// Handing freed memory back to the system, one file per platform.
#pragma once

namespace tarnwick::platform {

// Returns the allocator's free pages to the system, after a burst of large allocations (a big
// request body and what was parsed from it) that would otherwise stay in the process.
void release_free_memory();

// Makes the allocator give large blocks (1 MiB and more: request bodies, what is parsed from
// them) their own pages, returned to the system as soon as they are freed. Left to itself the
// allocator learns from such blocks to keep them, and several requests on several threads then
// leave hundreds of megabytes behind that trimming does not reach. Safe to call more than once.
void return_large_blocks_at_once();

}  // namespace tarnwick::platform
