#include <windows.h>

#include "platform/processor_load.h"

namespace tarnwick::speech::platform {

namespace {

double seconds(const FILETIME& t) {  // FILETIME counts 100 ns
  ULARGE_INTEGER u;
  u.LowPart = t.dwLowDateTime;
  u.HighPart = t.dwHighDateTime;
  return static_cast<double>(u.QuadPart) * 1e-7;
}

}  // namespace

std::optional<ProcessorTimes> processor_times() {
  // GetSystemTimes sums all the machine's processors, not the affinity mask's; its kernel time
  // includes the idle time.
  FILETIME idle, kernel, user, created, exited, own_kernel, own_user;
  LARGE_INTEGER count, frequency;
  if (!GetSystemTimes(&idle, &kernel, &user) ||
      !GetProcessTimes(GetCurrentProcess(), &created, &exited, &own_kernel, &own_user) ||
      !QueryPerformanceCounter(&count) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)
    return std::nullopt;
  ProcessorTimes t;
  t.wall = static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
  t.busy = seconds(kernel) + seconds(user) - seconds(idle);
  t.own = seconds(own_kernel) + seconds(own_user);
  t.processors = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  return t;
}

// The processor queue length exists only as a performance counter (PDH), too heavy for this:
// the first window runs with the full team and the next ones follow the measured load.
std::optional<int> others_runnable_now() { return std::nullopt; }

}  // namespace tarnwick::speech::platform
