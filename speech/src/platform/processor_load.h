// How busy the processors this process may use are, and how much of that is this process's own
// work: what the engine needs to leave the processors that other programs keep busy alone.
// One file per platform (processor_load_posix.cpp reads Linux's /proc; processor_load_windows.cpp).
#pragma once

#include <optional>

namespace tarnwick::speech::platform {

// Cumulative counters; only differences between two readings mean anything.
struct ProcessorTimes {
  double wall = 0;  // seconds of a monotonic clock
  double busy = 0;  // processor-seconds the usable processors spent on anyone's work (all summed)
  double own = 0;   // processor-seconds this process used, all its threads
  int processors = 0;  // how many processors `busy` covers
};

// nullopt where the system does not say.
std::optional<ProcessorTimes> processor_times();

// Threads of other processes that are running or waiting for a processor at this instant;
// nullopt where the system does not say. A snapshot: the measure for when no earlier reading
// of processor_times() is at hand.
std::optional<int> others_runnable_now();

}  // namespace tarnwick::speech::platform
