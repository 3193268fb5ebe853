#include "app/platform/memory.h"

#include <windows.h>

#include <vector>

namespace tarnwick::platform {

// The C runtime's malloc sits on a Windows heap (its own or the process's, depending on the
// runtime): compacting every heap of the process reaches it either way, and gives back the
// committed pages of large free runs.
void release_free_memory() {
  std::vector<HANDLE> heaps(64);
  for (;;) {
    const DWORD n = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (n <= heaps.size()) {
      heaps.resize(n);
      break;
    }
    heaps.resize(n);
  }
  for (HANDLE heap : heaps) HeapCompact(heap, 0);
}

// Nothing to do: the Windows heap already serves blocks above its threshold (512 KiB on 64-bit
// Windows) with VirtualAlloc of their own and returns them with VirtualFree when freed, and it
// does not raise that threshold as glibc does.
void return_large_blocks_at_once() {}

}  // namespace tarnwick::platform
