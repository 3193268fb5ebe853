// How many processors this process may run on.
#pragma once

namespace tarnwick::speech::platform {

// The processors in the process's affinity mask (taskset, cgroup cpusets, a job object), not
// the machine's: a process confined to two cores of sixteen must not start sixteen threads.
// At least 1.
int usable_cpus();

}  // namespace tarnwick::speech::platform
