#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "platform/processor_load.h"

namespace tarnwick::speech::platform {

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); }

}  // namespace

std::optional<ProcessorTimes> processor_times() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const bool masked = sched_getaffinity(0, sizeof usable, &usable) == 0;
  std::ifstream in("/proc/stat");
  if (!in) return std::nullopt;
  // Lines "cpuN user nice system idle iowait irq softirq steal guest guest_nice", in clock
  // ticks. Stolen time (a hypervisor running other guests) is busy for us as much as another
  // process is; guest time is already inside user.
  unsigned long long ticks = 0;
  int processors = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0) break;  // the cpu lines come first
    if (line.size() < 4 || line[3] < '0' || line[3] > '9') continue;  // the all-processor sum
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq)) continue;
    fields >> steal;
    if (masked && (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &usable))) continue;
    ticks += user + nice + system + irq + softirq + steal;
    ++processors;
  }
  if (processors == 0) return std::nullopt;
  const long hz = sysconf(_SC_CLK_TCK);
  rusage self{};
  timespec now{};
  if (hz <= 0 || getrusage(RUSAGE_SELF, &self) != 0 || clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::nullopt;
  ProcessorTimes t;
  t.wall = static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
  t.busy = static_cast<double>(ticks) / static_cast<double>(hz);
  t.own = seconds(self.ru_utime) + seconds(self.ru_stime);
  t.processors = processors;
  return t;
}

std::optional<int> others_runnable_now() {
  // procs_running counts the whole machine's runnable threads, ours included: the ones of this
  // process in state R come off. Processors outside our affinity mask are counted too, which
  // only errs towards fewer threads.
  std::ifstream in("/proc/stat");
  std::string key;
  long running = -1;
  while (in >> key) {
    if (key == "procs_running") {
      in >> running;
      break;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  if (running < 0) return std::nullopt;
  long own = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'R') ++own;
  }
  if (ec) own = 1;  // at least the thread asking
  return static_cast<int>(std::max(0L, running - std::max(own, 1L)));
}

}  // namespace tarnwick::speech::platform
