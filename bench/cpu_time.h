// Processor time for the benchmarks' "CPU" figures.
#pragma once

#include <sys/resource.h>

namespace tarnwick::bench {

// User plus system time of this process (RUSAGE_SELF) or of its waited-for children
// (RUSAGE_CHILDREN), in seconds.
inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace tarnwick::bench
