#include "platform/cpus.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace tarnwick::speech::platform {

int usable_cpus() {
  // The mask covers the process's processor group (64 processors at most), which is where its
  // threads run unless moved on purpose.
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
    return std::max(1, std::popcount(static_cast<unsigned long long>(process_mask)));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace tarnwick::speech::platform
